#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "record_io/valid_utf8_writer.h"
#include "record_io/writer.h"

namespace {

namespace kj = kestrune::record_io;
using nlohmann::json;

// What the window bridge and the HTTP replies write for a tree holding `s`.
std::string tree_writer_text(const std::string& s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string replacing_text(const std::string& s) {
  std::string out;
  kj::write_valid_utf8_string(out, s);
  return out;
}

TEST(JsonWriterUtf8, ReplacesIllFormedSequencesByteForByteLikeTheTreeWriter) {
  const std::vector<std::string> rows = {
      "", "plain ascii", std::string("nul \0 inside", 12), "\x01\x02\x1f\x7f \" \\ / \b\f\n\r\t",
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",  // 2, 3, 4 bytes,
                                                                           // U+10FFFF
      "line\xe2\x80\xa8para\xe2\x80\xa9",                                  // U+2028, U+2029
      "\x80",                                                              // lone continuation
      "a\xbf\xbf"
      "b",
      "\xc0\xaf",          // overlong '/'
      "\xc1\xbf",          // overlong
      "\xe0\x80\xaf",      // overlong three bytes
      "\xe0\x9f\xbf",      // overlong, second byte below A0
      "\xed\xa0\x80",      // high surrogate
      "\xed\xbf\xbf",      // low surrogate
      "\xf0\x80\x80\x80",  // overlong four bytes
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",  // lead byte never valid
      "\xfe\xff",          //
      "name\xe2\x82",      // cut short at the end
      "\xe2\x82"
      "A",                          // cut short before ASCII
      "\xf0\x9f\x98x",              // four-byte cut short
      "\xf0\x9f\x98",               // four-byte cut short at the end
      "\xe2\xe2\x82\xac",           // a lead byte, then a whole sequence
      "\xc3",                       // lone lead at the end
      "\xc3\x0a",                   // lead, then a control character
      "\xff\"\xfe\\",               // invalid bytes next to escapes
      "caf\xe9 \xe0\xa4 \xf0\x90",  // Latin-1 and cut sequences mixed
  };
  for (const auto& s : rows) {
    SCOPED_TRACE(json(s).dump(-1, ' ', true, json::error_handler_t::replace));
    const std::string text = replacing_text(s);
    EXPECT_EQ(text, tree_writer_text(s));
    EXPECT_TRUE(json::accept(text));  // valid UTF-8 JSON
  }
}

TEST(JsonWriterUtf8, AgreesWithTheTreeWriterOnRandomBytes) {
  // Bytes drawn mostly from the ranges where UTF-8 decoding decides something.
  const std::vector<std::uint8_t> alphabet = {
      'a',  '"',  '\\', 0x00, 0x1f, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2,
      0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xfe, 0xff};
  std::mt19937 random(20261218);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    for (int n = length(random); n > 0; --n) s.push_back(static_cast<char>(alphabet[pick(random)]));
    const std::string text = replacing_text(s);
    const std::string expected = tree_writer_text(s);
    if (text != expected) {
      ADD_FAILURE() << "bytes " << json(std::vector<std::uint8_t>(s.begin(), s.end())).dump()
                    << ": " << text << " != " << expected;
      break;
    }
  }
}

TEST(JsonWriterUtf8, ThePlainWriterKeepsBytesAsTheyStand) {
  std::string out;
  kj::write_string(out, "a\xff\x01");
  EXPECT_EQ(out, "\"a\xff\\u0001\"");
}

}  // namespace
