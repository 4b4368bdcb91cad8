#pragma once
// Small text helpers shared by the adapter's modules.

#include <string>
#include <string_view>

namespace vantoro {

// Replaces every invalid UTF-8 sequence (overlong forms and surrogates
// included) by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

[[nodiscard]] std::string ascii_lower(std::string_view s);

}  // namespace vantoro
