/*
 * Checks path clean-up and debug quoting on text alone; the paths in the table need not exist.
 */
#include "app/path_text.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// A ".." stays, because dropping "a/.." would change the meaning if a were a symlink; a leading
// "." before other components stays too.
TEST(NormalizePath, CleansComponentByComponent) {
  const std::pair<std::string, std::string> rows[] = {
      {"/home//me/./Downloads/", "/home/me/Downloads"},
      {"./a/../b", "./a/../b"},
      {"a/./b/.", "a/b"},
      {"/./a", "/a"},
      {"/", "/"},
      {"//", "/"},
      {".", "."},
      {"./", "."},
      {"", ""},
      {"../x//", "../x"},
      {"a/.//./b", "a/b"},
  };
  for (const auto& [raw, normalized] : rows) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(normalize_path(raw), normalized);
  }
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
}

}  // namespace
}  // namespace kestrune
