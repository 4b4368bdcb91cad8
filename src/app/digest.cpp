/*
 * Hashes a byte string in one call with libsodium and spells the 32-byte digest as hexadecimal
 * text.
 */
#include "app/digest.h"

#include <sodium.h>

#include <array>

#include "base/bytes.h"

namespace kestrune {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return hex_lower(digest);
}

}  // namespace kestrune
