#pragma once
// Bytes as lower-case hex, and random bytes from the kernel, for secrets,
// passwords, gids and digests alike.
//
//   const auto secret = random_bytes(24);  // the error is an errno value
//   if (secret) token = hex_lower(*secret);

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrune {

[[nodiscard]] std::string hex_lower(std::span<const unsigned char> bytes);
[[nodiscard]] inline std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// `count` bytes from getrandom(2), which blocks only until the kernel's pool
// is first ready; the error is an errno value.
[[nodiscard]] std::expected<std::string, int> random_bytes(std::size_t count);
// `count` random bytes as hex; a failure throws std::system_error ("getrandom: ...").
[[nodiscard]] std::string random_hex(std::size_t count);

}  // namespace kestrune
