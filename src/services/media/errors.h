#pragma once
// How media capture fails: the thirteen error codes with their texts and HTTP
// statuses, the error reply of the media routes, the request guard every media
// route runs first, and the reader of the engine's decimal numbers.
//
//   if (auto ok = media::authorize_extension_request(app, request); !ok) {
//     co_return media::media_error_response(ok.error());   // 401 or 403, {"error": ...}
//   }
//   log::warn(target, fmt::format("media: probe journal failed code={}", code));

#include <fmt/core.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "record_io/reader.h"

namespace kestrune {
class App;
}
namespace kestrune::net {
struct HttpServerRequest;
struct HttpServerResponse;
}  // namespace kestrune::net

namespace kestrune::media {

// Declaration order is the codes' order.
enum class MediaErrorCode : std::uint8_t {
  UnsupportedSource,
  ProtectedMedia,
  AuthenticationRequired,
  SourceExpired,
  UnsupportedSelection,
  ProbeFailed,
  Expired,
  NotFound,
  Conflict,
  IntegrationUnavailable,
  Unavailable,
  ApiAuthFailed,
  OriginDenied,
};

template <class T>
using MediaResult = std::expected<T, MediaErrorCode>;

// "unsupported_source", ..., "origin_denied": the JSON and the display text.
[[nodiscard]] std::string_view media_error_text(MediaErrorCode code);
// Exactly one of the thirteen texts, or nothing.
[[nodiscard]] std::optional<MediaErrorCode> media_error_from_text(std::string_view text);
// 422 for the six source and probe codes; 410, 404, 409, 503, 503, 401, 403 for the rest.
[[nodiscard]] unsigned media_error_status(MediaErrorCode code);

// The whole reply: the status, {"error":"<text>"} as application/json, and
// "cache-control: no-store".
[[nodiscard]] net::HttpServerResponse media_error_response(MediaErrorCode code);

// The guard of every media route, in this order: an Origin header, when
// present, must be printable ASCII and an allowed extension origin
// (origin_denied); the extension API secret must be set (api_auth_failed: the
// media routes serve nobody without one); the Authorization header must be
// "Bearer <secret>", compared in constant time (api_auth_failed; the warning
// is rate-limited by the HTTP API). Touches neither the body nor any state.
[[nodiscard]] MediaResult<void> authorize_extension_request(App& app,
                                                            const net::HttpServerRequest& request);

// An engine number: optional "+", then decimal digits only, below 2^53;
// anything else is probe_failed.
[[nodiscard]] MediaResult<std::uint64_t> parse_safe_integer(std::string_view text);

// Reads and writes the code as its text.
const record_io::EnumDesc& json_enum(const MediaErrorCode*);

}  // namespace kestrune::media

// Log lines write the code's text after "code=".
template <>
struct fmt::formatter<kestrune::media::MediaErrorCode> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(kestrune::media::MediaErrorCode code, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrune::media::media_error_text(code), ctx);
  }
};
