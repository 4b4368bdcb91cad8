// Hex and random bytes, as secrets, gids and digests are written.
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace kestrune {
namespace {

TEST(BytesTest, HexIsTwoLowerCaseDigitsPerByteInOrder) {
  // The explicit length 4 keeps the bytes from the leading zero on, which a plain literal would
  // lose. 0x00 and 0x0f must give "00" and "0f", so small values keep their leading zero.
  const std::array<std::pair<std::string, std::string>, 3> cases = {{
      {"", ""},
      {std::string("\x00\x0f\x10\xff", 4), "000f10ff"},
      {"Az", "417a"},
  }};
  for (const auto& [bytes, hex] : cases) EXPECT_EQ(hex_lower(bytes), hex);
}

TEST(BytesTest, RandomHexHasTheLengthAskedAndDiffersEachTime) {
  const std::string first = random_hex(24);
  // Two digits stand for each byte, so 24 bytes give 48.
  EXPECT_EQ(first.size(), 48u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(random_hex(24), first);
  EXPECT_EQ(random_bytes(0).value(), "");
}

}  // namespace
}  // namespace kestrune
