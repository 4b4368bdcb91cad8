#pragma once
// The size of a remote file before it is added: a HEAD request, or a ranged
// GET of its first byte when the server refuses HEAD or leaves the length out,
// through the same proxy and request context a download uses. Whatever goes
// wrong, the answer is "unknown", never a guess.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/awaitable.h"
#include "app/error.h"
#include "services/remote_file/remote_file.h"

namespace kestrune::remote_file {

// Both requests together never take longer than this.
inline constexpr std::chrono::seconds kSizeProbeTimeout{10};

struct SizeProbeOptions {
  std::chrono::milliseconds timeout = kSizeProbeTimeout;
};

// The total length in bytes, or nothing when the server does not tell it (no
// length, an error status, no answer in time, a failed connection). Only an
// unusable URL is an error: InvalidInput with the parser's text, or "Size
// lookup requires an HTTP URL".
[[nodiscard]] awaitable<Result<std::optional<std::uint64_t>>> probe_remote_size(
    Runtime& runtime, std::string url, RequestContext context, SizeProbeOptions options = {});

// The total of a Content-Range value ("bytes 0-0/1234" -> 1234); nothing for
// "bytes 0-0/*" or a value that does not parse.
[[nodiscard]] std::optional<std::uint64_t> content_range_total(std::string_view value);

}  // namespace kestrune::remote_file
