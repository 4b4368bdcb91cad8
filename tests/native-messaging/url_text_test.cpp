// The launcher's own table of control characters agrees with ICU's Unicode
// categories, which the program's deep-link check uses.

#include "native-messaging/url_text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace kestrune::native_messaging {
namespace {

TEST(UrlText, ControlCodePointsAreExactlyIcusControlFormatAndSeparatorCategories) {
  int mismatches = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // never decoded from UTF-8
    const auto type = u_charType(c);
    const bool icu = type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
                     type == U_PARAGRAPH_SEPARATOR;
    if (icu != is_control_code_point(static_cast<char32_t>(c)) && ++mismatches <= 10) {
      ADD_FAILURE() << "U+" << std::hex << c;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace kestrune::native_messaging
