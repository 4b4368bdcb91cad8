#pragma once
// What a URL handed over from outside (a browser message, a deep link on the
// command line) must not hold: text that is not UTF-8, and control characters
// of any Unicode kind. A line or paragraph separator or a C1 control (U+0085
// NEXT LINE among them) ends a line for some readers and not for others, and
// a format control (bidirectional overrides, zero-width characters) makes a
// link show something other than what it opens.

#include <string_view>

namespace kestrune::native_messaging {

// True for C0, DEL and C1 controls (Cc), U+2028 and U+2029 (Zl, Zp) and the
// format controls (Cf).
[[nodiscard]] bool is_control_code_point(char32_t c);

// True when `text` is not well-formed UTF-8 or holds such a code point.
[[nodiscard]] bool holds_control_text(std::string_view text);

}  // namespace kestrune::native_messaging
