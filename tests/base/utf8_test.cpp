/*
 * Checks the UTF-8 helpers against tables of raw bytes: finding and replacing malformed text,
 * decoding and encoding single sequences, and cutting or counting by character. The first table
 * gives one expected result per function for the same input, so validity, position and both
 * replacements have to agree with each other. The second test works one sequence at a time, and
 * the third uses a text with characters of one, two and four bytes.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrune::utf8 {
namespace {

const std::string R(kReplacementCharacter);

// Every malformed form, where it is found, and what each replacement makes of it.
TEST(Utf8Test, MalformedTextIsFoundAndReplacedAsTheCallerChooses) {
  struct Row {
    std::string text;
    // Byte offset where the first malformed sequence starts, not where it breaks: "ab\xE2\x82"
    // gives 2. Empty means the text is well formed.
    std::optional<std::size_t> first_invalid;
    std::string each_subpart;
    std::string each_byte;
  };
  // The replacement columns differ only where a valid beginning of several bytes is cut short: F0
  // 9F 98 is one subpart but three bytes. In overlong forms, surrogates and values above U+10FFFF
  // the second byte is already out of range, so each byte counts alone in both.
  const Row rows[] = {
      {"", std::nullopt, "", ""},
      {"plain", std::nullopt, "plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", std::nullopt,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"ab\xE2\x82", 2, "ab" + R, "ab" + R + R},                  // cut at the end
      {"\xF0\x9F\x98", 0, R, R + R + R},                          // cut, four bytes
      {"a\xC3(", 1, "a" + R + "(", "a" + R + "("},                // lead without continuation
      {"\xE2\x82(", 0, R + "(", R + R + "("},                     // cut inside the text
      {"\xC0\xAF", 0, R + R, R + R},                              // overlong slash
      {"x\xE0\x80\xAF", 1, "x" + R + R + R, "x" + R + R + R},     // overlong, three bytes
      {"\xF0\x80\x80\xAF", 0, R + R + R + R, R + R + R + R},      // overlong, four bytes
      {"ok\xED\xA0\x80", 2, "ok" + R + R + R, "ok" + R + R + R},  // surrogate
      {"\xF4\x90\x80\x80", 0, R + R + R + R, R + R + R + R},      // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, R + R + R + R, R + R + R + R},      // lead above 0xF4
      {"\xFF\xFE", 0, R + R, R + R},
      {"a\x80", 1, "a" + R, "a" + R},                      // stray continuation byte
      {"\x01\x7F", std::nullopt, "\x01\x7F", "\x01\x7F"},  // controls are text
  };
  for (const auto& [text, at, each_subpart, each_byte] : rows) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(first_invalid(text), at);
    EXPECT_EQ(is_valid(text), !at.has_value());
    EXPECT_EQ(make_valid(text, Replace::EachSubpart), each_subpart);
    EXPECT_EQ(make_valid(text, Replace::EachByte), each_byte);
  }
}

TEST(Utf8Test, DecodesAndEncodesEachLengthAndTellsACutFromABadByte) {
  // The first and last code points of the length ranges, and those on either side of the
  // surrogates (D7FF and E000), where a wrong bound would show first.
  const std::pair<std::string, char32_t> valid[] = {
      {"A", 0x41},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& [bytes, cp] : valid) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    const Sequence seq = decode(bytes, 0);
    EXPECT_EQ(seq.form, Form::Valid);
    EXPECT_EQ(seq.length, bytes.size());
    EXPECT_EQ(seq.code_point, cp);
    // The way back: encoding the code point must give the same bytes, hence the shortest form.
    std::string encoded;
    append(encoded, cp);
    EXPECT_EQ(encoded, bytes);
  }
  // Cut means the text ended while the sequence could still be completed, so more input might
  // help; Invalid means a byte has ruled that out. The length covers the well-formed beginning
  // only: in F0 9F 98 "(" it is 3, and the bracket is left for the next decode.
  const std::tuple<std::string, Form, std::size_t> broken[] = {
      {"\xE2\x82", Form::Cut, 2},     {"\xF0", Form::Cut, 1},
      {"\xE2(", Form::Invalid, 1},    {"\xF0\x9F\x98(", Form::Invalid, 3},
      {"\xC1\xBF", Form::Invalid, 1}, {"\x80", Form::Invalid, 1},
  };
  for (const auto& [bytes, form, length] : broken) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    const Sequence seq = decode(bytes, 0);
    EXPECT_EQ(seq.form, form);
    EXPECT_EQ(seq.length, length);
  }
}

TEST(Utf8Test, CutsAndCountsOnCharacterBoundaries) {
  // Characters start at bytes 0, 1, 3 and 7, and the text is 8 bytes long.
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  // An offset inside a character moves back to its start, so 6, within the emoji, gives 3. One
  // that is already a boundary stays, and 20, past the end, gives the size 8.
  const std::pair<std::size_t, std::size_t> cuts[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3},
                                                      {6, 3}, {7, 7}, {8, 8}, {20, 8}};
  for (const auto& [n, at] : cuts) {
    SCOPED_TRACE(n);
    EXPECT_EQ(boundary_before(text, n), at);
  }
  // Here the argument counts characters and the result is bytes: two characters take 1 + 2 = 3,
  // three take 3 + 4 = 7. Asking for 9 of the four gives the whole text.
  EXPECT_EQ(prefix_bytes(text, 0), 0u);
  EXPECT_EQ(prefix_bytes(text, 2), 3u);
  EXPECT_EQ(prefix_bytes(text, 3), 7u);
  EXPECT_EQ(prefix_bytes(text, 9), text.size());
  EXPECT_EQ(utf16_length(text), 5u);  // the emoji takes two units
}

}  // namespace
}  // namespace kestrune::utf8
