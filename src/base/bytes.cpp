/*
 * Draws random bytes from the kernel and writes bytes as lowercase hex, separately or chained into
 * a random hex string.
 */
#include "base/bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace kestrune {

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // High nibble first: 0x2f gives '2', then 'f'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::expected<std::string, int> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    // May deliver fewer bytes than asked, so each pass requests only the remainder.
    const auto n = ::getrandom(out.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// Yields 2 * `count` characters; a failed draw throws here.
std::string random_hex(std::size_t count) {
  const auto bytes = random_bytes(count);
  if (!bytes) throw std::system_error(bytes.error(), std::generic_category(), "getrandom");
  return hex_lower(*bytes);
}

}  // namespace kestrune
