/*
 * Trims Unicode white space from UTF-8 text and compares text without regard to ASCII case.
 * Trimming decodes one code point at a time from each end, and anything malformed is treated as
 * ordinary content that stops it. The case helpers work byte by byte through ascii_lower, so
 * multi-byte sequences are compared exactly.
 */
#include "net/text.h"

#include "base/utf8.h"

namespace kestrune::net {

namespace {

// The code point of the well-formed UTF-8 sequence at `i` (its length in
// `len`), or U+FFFF (no white space) with `len` 1 for anything else.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const utf8::Sequence seq = utf8::decode(s, i);
  if (seq.form != utf8::Form::Valid) {
    len = 1;
    return 0xffff;
  }
  len = seq.length;
  return seq.code_point;
}

// Start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
  // Needs end > 0. It steps back over at most three continuation bytes, as a UTF-8 sequence has
  // four bytes at most; for U+3000 (e3 80 80) ending at 3 it returns 0.
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  return i;
}

}  // namespace

// Zero-width characters such as U+200B and U+FEFF are not in the set and survive trimming.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_unicode_whitespace(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    std::size_t len = 0;
    const char32_t c = decode_at(text, start, len);
    // The decoded sequence must end exactly at `end`. In a space followed by a stray 0x80, the
    // step back lands on the space, whose length 1 does not reach the end, so the stray byte
    // stays.
    if (start + len != end || !is_unicode_whitespace(c)) break;
    end = start;
  }
  // The result is a view into the caller's text. If all of it was white space, begin has reached
  // the end and the view is empty.
  return text.substr(begin, end - begin);
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_starts_with_lower(std::string_view text, std::string_view prefix) {
  // The size test comes first, so a text shorter than the prefix gives false; an empty prefix
  // matches any text.
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace kestrune::net
