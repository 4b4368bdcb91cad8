#pragma once
// Small text helpers the network code shares.

#include <string>
#include <string_view>

namespace kestrune::net {

// True for the code points with the Unicode White_Space property.
[[nodiscard]] bool is_unicode_whitespace(char32_t c);
// `text` without Unicode white space at either end (UTF-8; invalid bytes are
// never white space).
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);
[[nodiscard]] std::string ascii_lowercase(std::string_view text);

}  // namespace kestrune::net
