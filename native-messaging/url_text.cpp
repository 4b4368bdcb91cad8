/*
 * Walks text as UTF-8, one code point at a time, and reports whether it is ill-formed or holds a
 * control character. holds_control_text owns the index, next_code_point moves it, and
 * is_control_code_point tests the decoded value against fixed ranges. Bad encoding and a control
 * character give the same answer, so a caller cannot tell them apart.
 */
#include "native-messaging/url_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace kestrune::native_messaging {

namespace {

// The format controls (general category Cf) of Unicode 15.
constexpr std::array<std::pair<char32_t, char32_t>, 21> kFormatControls{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

// Decodes one well-formed UTF-8 sequence at `text[i]` and moves `i` past it;
// nothing for an ill-formed one (overlong forms and surrogates included).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  // The lead byte gives the length and the top bits: for C2 AD, c starts as 2 and becomes (2 << 6)
  // | 0x2D = 0xAD.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - i < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  // The lower bound catches overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and so
  // refused.
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i += length;
  return c;
}

}  // namespace

bool is_control_code_point(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x2028 || c == 0x2029) return true;
  return std::any_of(kFormatControls.begin(), kFormatControls.end(),
                     [c](const auto& range) { return c >= range.first && c <= range.second; });
}

bool holds_control_text(std::string_view text) {
  // The index advances only inside next_code_point, and only on success; a failure returns at
  // once, so the loop cannot stall. Empty text gives false.
  for (std::size_t i = 0; i < text.size();) {
    auto c = next_code_point(text, i);
    if (!c || is_control_code_point(*c)) return true;
  }
  return false;
}

}  // namespace kestrune::native_messaging
