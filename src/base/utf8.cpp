/*
 * Scans, repairs, writes and measures UTF-8 text. The checking functions go through decode from
 * the header, so they agree on what is well formed. The unchecked reader and the counting
 * functions look only at the bit patterns of lead and continuation bytes, and rely on text that is
 * already UTF-8.
 */
#include "base/utf8.h"

namespace kestrune::utf8 {

std::optional<std::size_t> first_invalid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_length(s, i);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

bool is_valid(std::string_view s) {
  return !first_invalid(s).has_value();
}

char32_t next_code_point(std::string_view s, std::size_t& i, Replace replace) {
  const Sequence seq = decode(s, i);
  if (seq.form == Form::Valid) {
    i += seq.length;
    return seq.code_point;
  }
  // For the bytes E2 82 41, EachSubpart skips E2 82 as one unit, while EachByte steps over E2
  // alone and the next call gives a second U+FFFD for 82.
  i += replace == Replace::EachSubpart ? seq.length : 1;
  return 0xFFFD;
}

std::string make_valid(std::string_view s, Replace replace) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0;  // start of the well-formed text not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const Sequence seq = decode(s, i);
    if (seq.form == Form::Valid) {
      i += seq.length;
      continue;
    }
    out.append(s.substr(run, i - run));
    out.append(kReplacementCharacter);
    i += replace == Replace::EachSubpart ? seq.length : 1;
    run = i;
  }
  out.append(s.substr(run));
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: its top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t next_code_point_unchecked(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i++]);
  int extra = 0;
  char32_t c = b;
  if (b >= 0xF0) {
    extra = 3;
    c = b & 0x07;
  } else if (b >= 0xE0) {
    extra = 2;
    c = b & 0x0F;
  } else if (b >= 0xC0) {
    extra = 1;
    c = b & 0x1F;
  }
  // The size test ends the loop early on a cut sequence, so nothing past the text is read.
  for (int k = 0; k < extra && i < s.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return c;
}

std::size_t boundary_before(std::string_view s, std::size_t n) {
  // Needed because s[n] is read below. For the bytes 61 E2 82 AC and n = 3 the loop steps back to
  // 1, the start of the cut character.
  if (n >= s.size()) return s.size();
  while (n > 0 && is_continuation(static_cast<unsigned char>(s[n]))) --n;
  return n;
}

std::size_t prefix_bytes(std::string_view s, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) {
      // Tested at the start of the next character, so that the last one counted keeps its
      // continuation bytes.
      if (chars == max_chars) return i;
      ++chars;
    }
  }
  return s.size();
}

std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80 || b >= 0xC0) ++units;  // a character starts here
    if (b >= 0xF0) ++units;              // beyond U+FFFF: a surrogate pair
  }
  return units;
}

}  // namespace kestrune::utf8
