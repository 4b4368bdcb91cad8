/*
 * Runs byte strings through json_string under its three policies and compares the result with
 * exact quoted output. Well-formed text must come out alike under all of them and parse back to
 * the input, while ill-formed text shows where the policies part. nlohmann::json is the
 * independent check in both tests, as parser in the first and as serializer in the second.
 */
#include "base/json_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kestrune {
namespace {

TEST(JsonStringTest, EscapesQuotesBackslashesAndC0ControlsOnly) {
  const std::pair<std::string, std::string> rows[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a \"b\" \\c/", R"("a \"b\" \\c/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f\xC2\x85\xE2\x80\xA8", "\"\x7f\xC2\x85\xE2\x80\xA8\""},  // DEL, NEL, U+2028 stay
  };
  for (const auto policy :
       {JsonUtf8::Keep, JsonUtf8::ReplaceEachSubpart, JsonUtf8::ReplaceEachByte}) {
    for (const auto& [in, out] : rows) {
      SCOPED_TRACE(::testing::PrintToString(in));
      EXPECT_EQ(json_string(in, policy), out);
      EXPECT_EQ(nlohmann::json::parse(out), in);
    }
  }
}

TEST(JsonStringTest, TextThatIsNotUtf8IsKeptOrReplacedAsAsked) {
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    std::string in;
    std::string subpart;  // one U+FFFD per maximal ill-formed subpart
    std::string byte;     // one per byte
  };
  // E2 82 is the start of one sequence, hence one subpart but two bytes. C0, or ED followed by A0,
  // begins nothing well formed, so each byte stands alone and both columns agree.
  const Row rows[] = {
      {"cut\xE2\x82", "cut" + r, "cut" + r + r},
      {"\xE2\x82\"", r + "\\\"", r + r + "\\\""},
      {"\xC0\xAF", r + r, r + r},
      {"\xED\xA0\x80", r + r + r, r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r, r + r + r + r},
      {"\xF5\n", r + "\\n", r + "\\n"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, subpart, byte] : rows) {
    SCOPED_TRACE(::testing::PrintToString(in));
    EXPECT_EQ(json_string(in, JsonUtf8::ReplaceEachSubpart), '"' + subpart + '"');
    EXPECT_EQ(json_string(in, JsonUtf8::ReplaceEachByte), '"' + byte + '"');
    // Indent -1 and ensure_ascii false give compact output with raw non-ASCII bytes, which a
    // byte-for-byte comparison needs.
    EXPECT_EQ(json_string(in, JsonUtf8::ReplaceEachSubpart),
              nlohmann::json(in).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Kept bytes pass as they stand; only the escapes change.
  EXPECT_EQ(json_string("\xE2\x82\"\xFF", JsonUtf8::Keep), "\"\xE2\x82\\\"\xFF\"");
}

}  // namespace
}  // namespace kestrune
