#pragma once
// Scanning JSON text eight bytes at a time (SWAR): strings are most of a
// reply, and few of their bytes end a plain run.

#include <bit>
#include <cstdint>
#include <cstring>

namespace kestrune::record_io::detail {

inline constexpr std::uint64_t kByteOnes = 0x0101010101010101u;
inline constexpr std::uint64_t kByteHighs = 0x8080808080808080u;

inline std::uint64_t load_word(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The high bit of each zero byte. Exact up to the first one: a borrow only
// runs past it.
inline std::uint64_t zero_bytes(std::uint64_t w) {
  return (w - kByteOnes) & ~w & kByteHighs;
}

// Bytes a JSON string cannot hold as they are: below 0x20, a quote, a
// backslash, and 0x80 and above (checked or replaced as UTF-8).
inline std::uint64_t string_stops(std::uint64_t w) {
  const std::uint64_t below_space = (w - kByteOnes * 0x20) & ~w & kByteHighs;
  return below_space | zero_bytes(w ^ (kByteOnes * '"')) | zero_bytes(w ^ (kByteOnes * '\\')) |
         (w & kByteHighs);
}

inline std::uint64_t quotes_or_backslashes(std::uint64_t w) {
  return zero_bytes(w ^ (kByteOnes * '"')) | zero_bytes(w ^ (kByteOnes * '\\'));
}

// Steps over whole words of `p` that `Stops` marks nothing in: the result is
// at the first marked byte, or within the last seven bytes before `end`,
// which the caller looks at one by one.
template <std::uint64_t (*Stops)(std::uint64_t)>
[[gnu::always_inline]] inline const char* skip_plain_words(const char* p, const char* end) {
  static_assert(std::endian::native == std::endian::little);
  while (end - p >= 8) {
    if (const std::uint64_t m = Stops(load_word(p)); m != 0) {
      return p + (std::countr_zero(m) >> 3);
    }
    p += 8;
  }
  return p;
}

}  // namespace kestrune::record_io::detail
