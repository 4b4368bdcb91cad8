#pragma once
// File names from the network: aria2.resolveFilename and the filename-hint option.

#include <optional>
#include <string>
#include <string_view>

namespace vantoro {

// A name safe to hand aria2c as "out": the last path segment (after "/" or
// "\"), without control characters, trimmed, at most 255 bytes; empty when
// nothing usable remains ("", ".", "..").
[[nodiscard]] std::string sanitize_file_name(std::string_view name);

// The file name of a Content-Disposition header value (raw bytes), RFC 6266:
// filename* (RFC 8187 ext-value, UTF-8 or ISO-8859-1) wins over filename.
[[nodiscard]] std::optional<std::string> content_disposition_filename(std::string_view header);

// The name a download of `url` gets: the Content-Disposition name when there is
// one, else the last segment of the URL path, percent-decoded; "index.html"
// for a path that ends in "/", as aria2c names such downloads.
[[nodiscard]] std::string resolve_filename(std::string_view url, std::string_view disposition);

}  // namespace vantoro
