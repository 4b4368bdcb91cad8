#include "net/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::net {
namespace {

TEST(NetTextTest, TrimsUnicodeWhiteSpaceButNoBrokenSequence) {
  const std::pair<std::string, std::string> rows[] = {
      {" \t a b \r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xE2\x80\x8Ax\xE2\x80\xA8", "x"},  // hair space, line separator
      {"x\xE2\x80", "x\xE2\x80"},          // a cut sequence is no white space
      {"\xC2 x", "\xC2 x"},                // nor a lead byte without its continuation
      {"\x80 x \x80", "\x80 x \x80"},      // nor a stray continuation byte
      {"\xE0\x80\xA0x\xE0\x80\xA0", "\xE0\x80\xA0x\xE0\x80\xA0"},  // nor an overlong space
      {"\xC2\x85x\xC2\x85", "x"},                                  // NEL is
      {" \xE2\x80\x8B ", "\xE2\x80\x8B"},                          // zero-width space is not
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(::testing::PrintToString(in));
    EXPECT_EQ(trim_unicode_whitespace(in), out);
  }
}

}  // namespace
}  // namespace kestrune::net
