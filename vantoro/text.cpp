/*
 * Both public functions walk the text with the same sequence check, so whatever is_valid_utf8
 * accepts comes out of lossy_utf8 unchanged.
 */
#include "text.h"

#include <cstdint>

namespace vantoro {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t sequence_length(std::string_view in, std::size_t i) {
  const auto c = static_cast<unsigned char>(in[i]);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if ((c & 0xe0) == 0xc0) {
    n = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > in.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(in[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // The smallest code point that needs `n` bytes: C0 AF decodes to 0x2F, below 0x80, and is
  // refused as overlong.
  const std::uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t n = sequence_length(in, i);
    if (n == 0) {
      out.append("\xef\xbf\xbd");
      // Skips one byte only, so a valid character right after a broken sequence survives. A text
      // ending in a cut-off E2 82 gets two replacement characters.
      ++i;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view in) {
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t n = sequence_length(in, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace vantoro
