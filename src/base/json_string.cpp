/*
 * Builds JSON string text in one pass over the bytes. Bytes that can stand as they are gather in a
 * run, which is copied in one piece when an escape or a U+FFFD has to go in, or at the end.
 * Escapes come from a compile-time table indexed by byte, replacements from the UTF-8 decoder.
 */
#include "base/json_string.h"

#include <array>

#include "base/utf8.h"

namespace kestrune {

namespace {

// 0: as is; 'u': \u00xx; else the letter after the backslash.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

void write_escape(std::string& out, char e, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  if (e == 'u') {
    out += "u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  } else {
    out.push_back(e);
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s, JsonUtf8 invalid) {
  out.push_back('"');
  std::size_t run = 0;  // start of the text not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 || invalid == JsonUtf8::Keep) {
      ++i;
      const char e = kEscapes[c];
      if (e == 0) continue;
      // i already points past the escaped byte, hence the i - 1: in a"b the quote is at 1, i is 2
      // and the one byte before it is copied.
      out.append(s.data() + run, i - 1 - run);
      run = i;
      write_escape(out, e, c);
      continue;
    }
    const utf8::Sequence seq = utf8::decode(s, i);
    if (seq.form == utf8::Form::Valid) {
      i += seq.length;
      continue;
    }
    out.append(s.data() + run, i - run);
    out.append(utf8::kReplacementCharacter);
    i += invalid == JsonUtf8::ReplaceEachSubpart ? seq.length : 1;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string json_string(std::string_view s, JsonUtf8 invalid) {
  std::string out;
  out.reserve(s.size() + 2);
  append_json_string(out, s, invalid);
  return out;
}

}  // namespace kestrune
