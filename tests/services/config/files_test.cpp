#include "services/config/files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrune::config {
namespace {

TEST(ConfigFilesTest, DescribesTheFirstFaultOfTextThatIsNotUtf8) {
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", std::nullopt},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
      {"a\xC3(", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"xy\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF5", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [text, error] : rows) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(utf8_error(text), error);
  }
}

TEST(ConfigFilesTest, APathBecomesTextWithOneReplacementPerIllFormedSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> rows[] = {
      {"/home/\xC3\xA9t\xC3\xA9", "/home/\xC3\xA9t\xC3\xA9"},
      {"/a\xE2\x82", "/a" + r},                    // cut at the end: one
      {"/a\xE2\x82/b", "/a" + r + "/b"},           // a cut subpart: one
      {"/\xC0\xAF", "/" + r + r},                  // overlong: one per byte
      {"/\xED\xA0\x80x", "/" + r + r + r + "x"},   // surrogate: one per byte
      {"/\xF4\x90\x80\x80", "/" + r + r + r + r},  // above U+10FFFF
      {"/\xF5\xFF", "/" + r + r},
      {"/\x80\x80", "/" + r + r},
  };
  for (const auto& [raw, text] : rows) {
    SCOPED_TRACE(::testing::PrintToString(raw));
    EXPECT_EQ(path_to_string_lossy(fs::path(raw)), text);
  }
}

}  // namespace
}  // namespace kestrune::config
