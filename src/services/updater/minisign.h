#pragma once
// Verification of minisign signatures with libsodium: "Ed" signatures over the
// data itself, "ED" over its BLAKE2b-512 hash, the global signature over the
// trusted comment, and matching key ids.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/error.h"

namespace kestrune::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// From the Base64 key line, or from the Base64 text of a whole public-key file.
[[nodiscard]] Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Checks `signature` (the text of a .minisig file, or its Base64 form) over
// `data`. Gives the trusted comment on success; Updater error otherwise.
[[nodiscard]] Result<std::string> verify_minisign(const MinisignPublicKey& key,
                                                  std::string_view signature,
                                                  std::span<const std::uint8_t> data);

}  // namespace kestrune::updater
