#pragma once
// Path texts as the file-system commands take them from the front end.

#include <string>
#include <string_view>

namespace kestrune {

// Lexical clean-up, component by component: one "/" between components, no
// trailing "/", "." dropped except at the very start, ".." kept (no file-system
// look-up). "/home//me/./Downloads/" becomes "/home/me/Downloads".
[[nodiscard]] std::string normalize_path(std::string_view raw);

// A text in double quotes with quotes, backslashes and control characters escaped.
[[nodiscard]] std::string debug_quote(std::string_view text);

}  // namespace kestrune
