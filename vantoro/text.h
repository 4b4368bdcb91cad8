#pragma once
// Small text helpers shared by the adapter's modules (ASCII case folding is
// net/text.h's).

#include <string>
#include <string_view>

namespace vantoro {

// Replaces every invalid UTF-8 sequence (overlong forms and surrogates
// included) by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

}  // namespace vantoro
