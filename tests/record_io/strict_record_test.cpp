// Records that refuse unknown members, 32-bit integers, and types of their own
// written as a JSON string: from text and from parsed values alike.

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "record_io/reader.h"
#include "record_io/writer.h"

namespace kestrune::json_strict_record_test {
namespace {

namespace kj = kestrune::record_io;

// A code written as "#" followed by one or two hexadecimal digits.
struct Code {
  std::uint8_t value = 0;
};

// Accepts lowercase digits only and writes to `out` on success alone, so a refused text leaves the
// old value in place.
bool parse_code(std::string_view s, Code& out) {
  // The length is tested first, so s[0] is not reached for an empty string.
  if (s.size() < 2 || s.size() > 3 || s[0] != '#') return false;
  unsigned v = 0;
  for (const char c : s.substr(1)) {
    if (c >= '0' && c <= '9') {
      // Each digit shifts the earlier ones up by 16: "#0f" gives 0, then 0 * 16 + 15 = 15.
      v = v * 16 + static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
  }
  // Two digits give at most 255, so the cast loses nothing.
  out.value = static_cast<std::uint8_t>(v);
  return true;
}
// Appends to `out` and writes two digits even for small values, so "#7" comes back as "#07".
void format_code(std::string& out, const Code& c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '#';
  // The high half comes first: 0xab gives index 10, 'a', then index 11, 'b'.
  out += kHex[c.value >> 4];
  out += kHex[c.value & 0x0f];
}

const kj::TypeDesc& json_text(const Code*) {
  // "a code" completes the "expected ..." part of error messages, both for a string that
  // parse_code refuses and for a value that isn't a string.
  static const kj::TypeDesc desc = kj::text_type<Code, &parse_code, &format_code>("a code");
  return desc;
}

struct Strict {
  std::string name;
  std::uint32_t count = 0;
  Code code;
  std::optional<Code> spare;
};

// Refuse turns an unknown key into an error that lists the known names in this order. `spare` may
// be missing, as it is optional.
const kj::RecordDesc& json_record(const Strict*) {
  static const kj::RecordDesc desc{"Strict",
                                   {
                                       kj::field<&Strict::name>("name"),
                                       kj::field<&Strict::count>("count"),
                                       kj::field<&Strict::code>("code"),
                                       kj::field<&Strict::spare>("spare"),
                                   },
                                   kj::UnknownKeys::Refuse};
  return desc;
}

// "ok:name,count,code" or "err:<message>", identical for text and parsed value.
std::string outcome(const std::string& text) {
  auto from_text = kj::read_text<Strict>(text);
  // Throws on malformed JSON, so the rows must be well-formed.
  auto from_value = kj::read_value<Strict>(nlohmann::json::parse(text));
  const auto describe = [](const kj::ReadResult<Strict>& r) {
    // Compares the bare message, since display() would add a position for text but not for the
    // parsed value.
    if (!r) return "err:" + r.error().message;
    std::string code;
    format_code(code, r->code);
    return "ok:" + r->name + "," + std::to_string(r->count) + "," + code;
  };
  EXPECT_EQ(describe(from_text), describe(from_value)) << text;
  return describe(from_text);
}

TEST(StrictRecord, RefusesUnknownMembersAndBoundsIntegersAndTexts) {
  // 4294967295 is the largest u32, and 4294967296 is the first value refused.
  const struct {
    std::string text;
    std::string result;
  } cases[] = {
      {R"({"name":"a","count":4294967295,"code":"#0f"})", "ok:a,4294967295,#0f"},
      {R"({"name":"a","count":0,"code":"#7"})", "ok:a,0,#07"},
      {R"(["a",1,"#ff"])", "ok:a,1,#ff"},
      {R"({"name":"a","count":1,"code":"#0f","extra":1})",
       "err:unknown field `extra`, expected one of `name`, `count`, `code`, `spare`"},
      {R"({"name":"a","count":4294967296,"code":"#0f"})",
       "err:invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","count":-1,"code":"#0f"})", "err:invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","count":1.5,"code":"#0f"})",
       "err:invalid type: floating point `1.5`, expected u32"},
      {R"({"name":"a","count":1,"code":"0f"})",
       "err:invalid value: string \"0f\", expected a code"},
      {R"({"name":"a","count":1,"code":15})", "err:invalid type: integer `15`, expected a code"},
  };
  for (const auto& [text, result] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(text), result);
  }
}

TEST(StrictRecord, WritesTextTypesAsStringsAndU32AsNumbers) {
  Strict s{.name = "n", .count = 4294967295u, .code = Code{0xab}, .spare = std::nullopt};
  EXPECT_EQ(kj::to_text(s), R"({"name":"n","count":4294967295,"code":"#ab","spare":null})");
  s.spare = Code{1};
  // The tree is const, so indexing it below requires the key to exist; it can't be inserted on
  // access.
  const nlohmann::json v = kj::to_value(s);
  EXPECT_EQ(v["spare"], "#01");
  EXPECT_EQ(v["count"], 4294967295u);
}

}  // namespace
}  // namespace kestrune::json_strict_record_test
