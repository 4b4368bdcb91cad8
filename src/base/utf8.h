#pragma once
// UTF-8 for every part of the program, the engine and the browser launcher:
// one decoder that checks each sequence against RFC 3629's table (no overlong
// forms, no surrogates, nothing above U+10FFFF), and what is built on it. Text
// that is not UTF-8 is handled in one of two ways, which the caller names:
// each maximal ill-formed subpart becomes one U+FFFD (Unicode 3.9, the way
// replies and file names are cleaned), or each byte does (the log writer).
//
//   if (!utf8::is_valid(text)) text = utf8::make_valid(text);

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::utf8 {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

enum class Form {
  Valid,
  Invalid,  // a byte that cannot follow: the subpart before it is ill-formed
  Cut,      // the text ends inside an otherwise good sequence
};

struct Sequence {
  Form form;
  // Valid: the bytes of the sequence. Otherwise the bytes of its maximal
  // ill-formed subpart (at least 1), which one U+FFFD replaces.
  std::size_t length;
  char32_t code_point;  // for Valid only
};

// The sequence that starts at s[i] (i < s.size()).
[[nodiscard]] constexpr Sequence decode(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {Form::Valid, 1, lead};
  std::size_t trailing = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {Form::Invalid, 1, 0};
  }
  for (std::size_t k = 1; k <= trailing; ++k) {
    if (i + k >= s.size()) return {Form::Cut, k, 0};
    const unsigned char c = byte(i + k);
    if (c < low || c > high) return {Form::Invalid, k, 0};
    cp = (cp << 6) | (c & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {Form::Valid, trailing + 1, cp};
}

// The length of the well-formed sequence at s[i], or 0 when there is none.
[[nodiscard]] constexpr std::size_t sequence_length(std::string_view s, std::size_t i) {
  const Sequence seq = decode(s, i);
  return seq.form == Form::Valid ? seq.length : 0;
}

// Byte offset of the first sequence that is not well formed, if any.
[[nodiscard]] std::optional<std::size_t> first_invalid(std::string_view s);
[[nodiscard]] bool is_valid(std::string_view s);

enum class Replace {
  EachSubpart,  // one U+FFFD per maximal ill-formed subpart
  EachByte,     // one U+FFFD per byte that starts no well-formed sequence
};

// The code point at s[i], advancing i; text that is not UTF-8 gives U+FFFD
// and advances as `replace` says.
[[nodiscard]] char32_t next_code_point(std::string_view s, std::size_t& i, Replace replace);

// `s` with what is not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string make_valid(std::string_view s, Replace replace = Replace::EachSubpart);

// Appends the UTF-8 form of `cp` (a Unicode scalar value).
void append(std::string& out, char32_t cp);

// For text already known to be UTF-8: the code point at s[i] from its lead
// byte's length and the low bits that follow, advancing i; a byte that leads
// nothing is taken as the code point of its own value.
[[nodiscard]] char32_t next_code_point_unchecked(std::string_view s, std::size_t& i);

[[nodiscard]] constexpr bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// The largest offset of at most `n` that does not fall inside a sequence (so
// s.substr(0, result) never ends in half a character).
[[nodiscard]] std::size_t boundary_before(std::string_view s, std::size_t n);

// The bytes of the first `max_chars` characters of `s` (every byte that is
// not a continuation byte starts one).
[[nodiscard]] std::size_t prefix_bytes(std::string_view s, std::size_t max_chars);

// The length of `s` in UTF-16 code units, counted from its lead bytes (four-
// byte sequences take two).
[[nodiscard]] std::size_t utf16_length(std::string_view s);

}  // namespace kestrune::utf8
