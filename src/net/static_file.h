#pragma once
// The answer to a GET or HEAD of one file on disk: byte ranges (RFC 9110
// section 14) and conditional requests (section 13), the body streamed from
// the file in pieces by the server. Blocking (it opens and stats the file):
// call it on the blocking pool.
//
//   auto reply = net::serve_static_file(request, dir / "0", "application/octet-stream");
//   if (!reply) ...   // an I/O failure other than a missing file
//
// Outcomes: 200 with the whole file; 206 for one satisfiable range; 416 for an
// unsatisfiable range or several ranges; 304 or 412 for conditions; 404 with
// an empty body when the file does not exist (or is not a regular file).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "net/http_server.h"

namespace kestrune::net {

inline constexpr std::size_t kStaticFilePiece = 65'536;
inline constexpr std::string_view kMultipartRangeRefusal = "Cannot serve multipart range requests";

// The error is the system's text of the failed open or status query.
[[nodiscard]] std::expected<HttpServerResponse, std::string> serve_static_file(
    const HttpServerRequest& request, const std::filesystem::path& file,
    std::string_view content_type, std::size_t piece = kStaticFilePiece);

}  // namespace kestrune::net
