#pragma once
// Small text helpers the network code shares.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::net {

// True for the code points with the Unicode White_Space property.
[[nodiscard]] bool is_unicode_whitespace(char32_t c);
// `text` without Unicode white space at either end (UTF-8; invalid bytes are
// never white space).
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);
// ASCII case folding: only A-Z change, whatever the locale; other bytes
// (UTF-8 included) pass unchanged.
[[nodiscard]] constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string ascii_lowercase(std::string_view text);
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);
// True when `text` begins with `prefix` (given in lower case), ignoring ASCII case.
[[nodiscard]] bool ascii_starts_with_lower(std::string_view text, std::string_view prefix);

}  // namespace kestrune::net
