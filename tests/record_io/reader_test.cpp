/*
 * Checks a JSON layer in which each record or enum type supplies a descriptor, and that descriptor
 * drives reading from text, reading from a parsed tree and writing back. The main table sends an
 * input through both read paths and compares either the error or the record written out again, so
 * one expected string covers parsing, defaults and output order. Errors from text carry a line and
 * column, while errors from a tree do not, hence the two expectations per row. The remaining tests
 * look at syntax errors, the nesting limit, field lookup and the writer by itself.
 */
#include "record_io/reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "record_io/writer.h"

namespace kestrune::json_test {
namespace {

namespace kj = kestrune::record_io;
using nlohmann::json;

// The enumerators pair up by position with the spellings in json_enum, so a new one needs its
// spelling at the same place in that list.
enum class Policy { Prompt, Manual, DownloadAll };

// The pointer is unnamed and unread: its type alone selects the overload, so callers can pass
// null, as FieldIndexMatchesWholeKeysOnly does with json_record.
const kj::EnumDesc& json_enum(const Policy*) {
  // The static is built on the first call and lives until the program ends, which keeps the
  // returned reference valid.
  static const kj::EnumDesc desc = kj::enumeration<Policy>({"prompt", "manual", "download-all"});
  return desc;
}

// `a` must be present, while `b` may be missing because it is optional. So ["x"] reads as a="x"
// with `b` absent, but {"b":"2"} fails on the missing `a`.
struct Pair {
  std::string a;
  std::optional<std::string> b;
};

const kj::RecordDesc& json_record(const Pair*) {
  static const kj::RecordDesc desc{"Pair",
                                   {
                                       kj::field<&Pair::a>("a"),
                                       kj::field<&Pair::b>("b"),
                                   }};
  return desc;
}

// Has one member for each kind of value the reader handles. The initializers matter: fields marked
// as defaulted in the descriptor keep them when the input leaves the key out, so changing one
// changes kMinimal and many expected rows.
struct Sample {
  bool flag = false;
  std::string name;
  std::uint64_t count = 0;
  std::optional<Pair> pair;
  std::vector<Pair> pairs;
  std::optional<std::vector<std::string>> tags;
  std::map<std::string, std::string> extra;
  std::int64_t code = 0;
  std::optional<json> data;
  Policy policy = Policy::Prompt;
  std::optional<std::uint64_t> created;
};

// List order has three jobs here: it gives the position in the array form, the order in which text
// is written, and the index from field_index. Moving an entry breaks the expected strings. Adding
// one also changes the "11 elements" wording and, if it goes before the end, the index 10 expected
// for `created`.
const kj::RecordDesc& json_record(const Sample*) {
  // A defaulted field may be missing, yet null is still refused, as the `flag` and `pairs` rows
  // show. Plain optional fields accept a missing key or null and are written as null. `data` is
  // left out of the output when absent, and a negative `created` is read as absent instead of
  // failing.
  static const kj::RecordDesc desc{
      "Sample",
      {
          kj::field<&Sample::flag>("flag", kj::defaulted),
          kj::field<&Sample::name>("name"),
          kj::field<&Sample::count>("count"),
          kj::field<&Sample::pair>("pair"),
          kj::field<&Sample::pairs>("pairs", kj::defaulted),
          kj::field<&Sample::tags>("tags"),
          kj::field<&Sample::extra>("extra", kj::defaulted),
          kj::field<&Sample::code>("code", kj::defaulted),
          kj::field<&Sample::data>("data", kj::omit_when_absent),
          kj::field<&Sample::policy>("policy", kj::defaulted),
          kj::field<&Sample::created>("created", {.presence = kj::Presence::Defaulted,
                                                  .type = kj::u64_or_absent_when_negative()}),
      }};
  return desc;
}

// The whole read, rendered compactly so a table row can state the expected record.
std::string read_text_rendered(std::string_view text) {
  auto r = kj::read_text<Sample>(text);
  // A record written back begins with a brace, so the "ERR " prefix can't be mistaken for a
  // successful result.
  if (!r) return "ERR " + r.error().display();
  return kj::to_text(*r);
}

std::string read_value_rendered(std::string_view text) {
  // json::parse throws on malformed text, so only well-formed input may come here. It also keeps
  // the last of several equal keys before the reader sees them, which is why a repeated `name` is
  // an error from text but gives "m" from the tree.
  auto r = kj::read_value<Sample>(json::parse(text));
  if (!r) return "ERR " + r.error().display();
  return kj::to_text(*r);
}

// What {"name":"n","count":1} becomes once written back: every field appears with its default or
// null except `data`, which is omitted when absent. Rows whose extra input has no effect, such as
// an unknown key or a negative `created`, expect this same text.
constexpr std::string_view kMinimal =
    R"({"flag":false,"name":"n","count":1,"pair":null,"pairs":[],"tags":null,"extra":{},)"
    R"("code":0,"policy":"prompt","created":null})";

// Besides the empty string, value_result has a second special content: "skip" leaves out the tree
// read, for input that json::parse itself would reject.
struct Case {
  std::string_view input;
  std::string_view text_result;   // "ERR ..." or the record written back
  std::string_view value_result;  // empty: same as text_result minus the position
};

// A column names the last character consumed when the error is raised. In {"name":5,"count":1} the
// 5 is character 9, so the error is at column 9. A missing field is noticed at the closing brace,
// and a duplicate field at the closing quote of the second key, before its value is read.
TEST(JsonReader, ReadsRecordsFromTextAndValuesAlike) {
  // In array form, "invalid length" gives the index of the first element that is missing and can't
  // be defaulted, not simply the input length: [] reports 1 because `flag` at index 0 has a
  // default and `name` at index 1 has none. An integer outside the target's range is an "invalid
  // value", as 9223372036854775808 (2^63) is for i64. 18446744073709551616 (2^64) no longer fits
  // u64, is read as floating point and becomes an "invalid type". Repeated keys inside the `extra`
  // map are allowed, and the last wins.
  const std::vector<Case> cases = {
      {R"({"name":"n","count":1})", kMinimal, ""},
      {R"(["n"])", "ERR invalid type: string \"n\", expected a boolean at line 1 column 4",
       "ERR invalid type: string \"n\", expected a boolean"},
      {"[]", "ERR invalid length 1, expected struct Sample with 11 elements at line 1 column 2",
       "ERR invalid length 1, expected struct Sample with 11 elements"},
      {R"([true,"n",1])",
       R"({"flag":true,"name":"n","count":1,"pair":null,"pairs":[],"tags":null,"extra":{},)"
       R"("code":0,"policy":"prompt","created":null})",
       ""},
      {R"([false,"n"])",
       "ERR invalid length 2, expected struct Sample with 11 elements at line 1 column 11",
       "ERR invalid length 2, expected struct Sample with 11 elements"},
      {"{}", "ERR missing field `name` at line 1 column 2", "ERR missing field `name`"},
      {R"({"count":1})", "ERR missing field `name` at line 1 column 11",
       "ERR missing field `name`"},
      {R"({"Name":"x","count":1})", "ERR missing field `name` at line 1 column 22",
       "ERR missing field `name`"},
      {R"({"name":5,"count":1})",
       "ERR invalid type: integer `5`, expected a string at line 1 column 9",
       "ERR invalid type: integer `5`, expected a string"},
      {R"({"name":null,"count":1})",
       "ERR invalid type: null, expected a string at line 1 column 12",
       "ERR invalid type: null, expected a string"},
      {R"({"name":"n","count":-1})",
       "ERR invalid value: integer `-1`, expected u64 at line 1 column 22",
       "ERR invalid value: integer `-1`, expected u64"},
      {R"({"name":"n","count":1.5})",
       "ERR invalid type: floating point `1.5`, expected u64 at line 1 column 23",
       "ERR invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"n","count":"1"})",
       "ERR invalid type: string \"1\", expected u64 at line 1 column 23",
       "ERR invalid type: string \"1\", expected u64"},
      {R"({"name":"n","count":18446744073709551615,"flag":true})",
       R"({"flag":true,"name":"n","count":18446744073709551615,"pair":null,"pairs":[],"tags":null,)"
       R"("extra":{},"code":0,"policy":"prompt","created":null})",
       ""},
      {R"({"name":"n","count":18446744073709551616})",
       "ERR invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column "
       "40",
       "ERR invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"name":"n","count":1,"flag":null})",
       "ERR invalid type: null, expected a boolean at line 1 column 33",
       "ERR invalid type: null, expected a boolean"},
      {R"({"name":"n","name":"m","count":1})", "ERR duplicate field `name` at line 1 column 18",
       R"({"flag":false,"name":"m","count":1,"pair":null,"pairs":[],"tags":null,"extra":{},)"
       R"("code":0,"policy":"prompt","created":null})"},
      {R"({"tags":null,"name":"n","count":1,"tags":[]})",
       "ERR duplicate field `tags` at line 1 column 40",
       R"({"flag":false,"name":"n","count":1,"pair":null,"pairs":[],"tags":[],"extra":{},)"
       R"("code":0,"policy":"prompt","created":null})"},
      {R"({"x":{"a":[1,{"b":[[],{}]}],"c":null},"name":"n","count":1})", kMinimal, ""},
      {R"({"name":"n","count":1,"pair":"p"})",
       "ERR invalid type: string \"p\", expected struct Pair at line 1 column 32",
       "ERR invalid type: string \"p\", expected struct Pair"},
      {R"({"name":"n","count":1,"pair":{}})", "ERR missing field `a` at line 1 column 31",
       "ERR missing field `a`"},
      {R"({"name":"n","count":1,"pair":[]})",
       "ERR invalid length 0, expected struct Pair with 2 elements at line 1 column 31",
       "ERR invalid length 0, expected struct Pair with 2 elements"},
      {R"({"name":"n","count":1,"pair":["x"]})",
       R"({"flag":false,"name":"n","count":1,"pair":{"a":"x","b":null},"pairs":[],"tags":null,)"
       R"("extra":{},"code":0,"policy":"prompt","created":null})",
       ""},
      {R"({"name":"n","count":1,"pair":["x",null,3]})",
       "ERR trailing characters at line 1 column 40",
       "ERR invalid length 3, expected fewer elements in array"},
      {R"({"name":"n","count":1,"pair":["x","y",]})", "ERR trailing comma at line 1 column 39",
       "skip"},
      {R"({"name":"n","count":1,"pairs":null})",
       "ERR invalid type: null, expected a sequence at line 1 column 34",
       "ERR invalid type: null, expected a sequence"},
      {R"({"name":"n","count":1,"pairs":[{"a":"1"},{"b":"2"}]})",
       "ERR missing field `a` at line 1 column 50", "ERR missing field `a`"},
      {R"({"name":"n","count":1,"tags":["a",1]})",
       "ERR invalid type: integer `1`, expected a string at line 1 column 35",
       "ERR invalid type: integer `1`, expected a string"},
      {R"({"name":"n","count":1,"extra":{"k":"1","k":"2","j":"3"}})",
       R"({"flag":false,"name":"n","count":1,"pair":null,"pairs":[],"tags":null,)"
       R"("extra":{"j":"3","k":"2"},"code":0,"policy":"prompt","created":null})",
       ""},
      {R"({"name":"n","count":1,"extra":{"k":1}})",
       "ERR invalid type: integer `1`, expected a string at line 1 column 36",
       "ERR invalid type: integer `1`, expected a string"},
      {R"({"name":"n","count":1,"code":-7})",
       R"({"flag":false,"name":"n","count":1,"pair":null,"pairs":[],"tags":null,"extra":{},)"
       R"("code":-7,"policy":"prompt","created":null})",
       ""},
      {R"({"name":"n","count":1,"code":9223372036854775808})",
       "ERR invalid value: integer `9223372036854775808`, expected i64 at line 1 column 48",
       "ERR invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"name":"n","count":1,"data":{"z":[1,{"y":null}],"a":"\u00e9"}})",
       R"({"flag":false,"name":"n","count":1,"pair":null,"pairs":[],"tags":null,"extra":{},)"
       R"("code":0,"data":{"a":"é","z":[1,{"y":null}]},"policy":"prompt","created":null})",
       ""},
      {R"({"name":"n","count":1,"policy":"download-all"})",
       R"({"flag":false,"name":"n","count":1,"pair":null,"pairs":[],"tags":null,"extra":{},)"
       R"("code":0,"policy":"download-all","created":null})",
       ""},
      {R"({"name":"n","count":1,"policy":"Prompt"})",
       "ERR unknown variant `Prompt`, expected one of `prompt`, `manual`, `download-all` at line 1 "
       "column 39",
       "ERR unknown variant `Prompt`, expected one of `prompt`, `manual`, `download-all`"},
      {R"({"name":"n","count":1,"policy":1})",
       "ERR invalid type: integer `1`, expected variant identifier at line 1 column 32",
       "ERR invalid type: integer `1`, expected variant identifier"},
      {R"({"name":"n","count":1,"created":-5})", kMinimal, ""},
      {R"({"name":"n","count":1,"created":0})",
       R"({"flag":false,"name":"n","count":1,"pair":null,"pairs":[],"tags":null,"extra":{},)"
       R"("code":0,"policy":"prompt","created":0})",
       ""},
      {R"({"name":"n","count":1,"created":1e9})",
       "ERR invalid type: floating point `1e+09`, expected u64 at line 1 column 35",
       "ERR invalid type: floating point `1e+09`, expected u64"},
      {"\"n\"", "ERR invalid type: string \"n\", expected struct Sample at line 1 column 3",
       "ERR invalid type: string \"n\", expected struct Sample"},
      {"null", "ERR invalid type: null, expected struct Sample at line 1 column 4",
       "ERR invalid type: null, expected struct Sample"},
      {"{\n  \"name\": \"n\",\n  \"count\": true\n}",
       "ERR invalid type: boolean `true`, expected u64 at line 3 column 15",
       "ERR invalid type: boolean `true`, expected u64"},
  };
  for (const auto& [input, text_result, value_result] : cases) {
    // Adds the input to any failure message, since the rows share the same assertions.
    SCOPED_TRACE(input);
    EXPECT_EQ(read_text_rendered(input), text_result);
    // This has to come before the tree read, because json::parse would throw on the trailing comma
    // in that row.
    if (value_result == "skip") continue;
    std::string expected_value{value_result};
    // The shorthand suits rows that succeed, where there is no position to strip. An error row has
    // to spell out both strings.
    if (expected_value.empty()) expected_value = text_result;
    EXPECT_EQ(read_value_rendered(input), expected_value);
  }
}

TEST(JsonReader, ReportsSyntaxErrorsInOneWording) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[\"a\"", "EOF while parsing a list at line 1 column 4"},
      {"[\"a\",", "EOF while parsing a value at line 1 column 5"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"ab", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"trux", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"-x", "invalid number at line 1 column 2"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"1e999", "number out of range at line 1 column 5"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    // Reading into a plain json value involves no record descriptor, so the errors come from the
    // syntax alone.
    auto r = kj::read_text<json>(input);
    // A row that parses by mistake ends the test here, because error() below needs a failed
    // result.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), expected);
  }
}

TEST(JsonReader, CapsNestingAt128LevelsAlsoWhileSkipping) {
  // Builds balanced arrays: nested(2) is [[]].
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(kj::read_text<json>(nested(128)).has_value());
  auto deep = kj::read_text<json>(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");

  // An ignored member is skipped without recursion, but still within the limit.
  const std::string ok = R"({"skip":)" + nested(127) + R"(,"name":"n","count":1})";
  // The record's own brace counts as one level, so 127 skipped arrays reach exactly the limit of
  // 128.
  EXPECT_TRUE(kj::read_text<Sample>(ok).has_value());
  // These brackets are never closed, so the limit has to trip while they are being skipped.
  // Reading on to the end would give an EOF error instead.
  const std::string huge = R"({"skip":)" + std::string(100000, '[');
  auto refused = kj::read_text<Sample>(huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
}

TEST(JsonReader, ReadsListsAndOptionalsAtTheTop) {
  // The object form and the array form can be mixed within one list, and both are written back as
  // objects.
  auto list = kj::read_text<std::vector<Pair>>(R"([{"a":"1"},["2","3"]])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(kj::to_text(*list), R"([{"a":"1","b":null},{"a":"2","b":"3"}])");

  auto none = kj::read_text<std::optional<Pair>>(" null ");
  ASSERT_TRUE(none.has_value());
  // There are two layers: the outer result says that reading worked, the inner optional that the
  // value was null.
  EXPECT_FALSE(none->has_value());

  auto not_list = kj::read_text<std::vector<Pair>>(R"({"a":"1"})");
  ASSERT_FALSE(not_list.has_value());
  EXPECT_EQ(not_list.error().display(),
            "invalid type: map, expected a sequence at line 1 column 1");
}

// field_index returns the position in the descriptor, or fields.size() when nothing matches, so
// callers must compare with the size before indexing. Case differences, prefixes and the empty key
// count as no match.
TEST(JsonReader, FieldIndexMatchesWholeKeysOnly) {
  const kj::RecordDesc& desc = json_record(static_cast<const Sample*>(nullptr));
  EXPECT_EQ(desc.field_index("name"), 1u);
  EXPECT_EQ(desc.field_index("created"), 10u);
  EXPECT_EQ(desc.field_index("Name"), desc.fields.size());
  EXPECT_EQ(desc.field_index("nam"), desc.fields.size());
  EXPECT_EQ(desc.field_index(""), desc.fields.size());
  EXPECT_EQ(desc.length_text, "struct Sample with 11 elements");
  EXPECT_EQ(json_record(static_cast<const Pair*>(nullptr)).expecting, "struct Pair");
}

TEST(JsonWriter, EscapesStringsLikeStandardJson) {
  std::string out;
  // The input is twelve bytes: quotes, backslash and control characters need escaping, while the
  // slash, 0x7f and the two bytes of é pass through unchanged.
  kj::write_string(out, std::string("a\"b\\c\n\t\x01/\x7f\xc3\xa9", 12));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\u0001/\x7f\xc3\xa9\"");
  EXPECT_EQ(json::parse(out).get<std::string>(), std::string("a\"b\\c\n\t\x01/\x7f\xc3\xa9", 12));
}

TEST(JsonWriter, ObjectWriterSeparatesMembersByItsFirstFlag) {
  std::string out;
  kj::ObjectWriter obj(out);
  obj.member("a", std::string("x"));
  obj.member("b", std::optional<std::string>{});
  // Carries on the object begun by `obj`. The flag is false after two members, so "c" gets a comma
  // in front and no second brace is opened. Just one of the two writers may call close().
  kj::ObjectWriter continued(out, obj.first());
  continued.member("c", true);
  continued.close();
  EXPECT_EQ(out, R"({"a":"x","b":null,"c":true})");

  std::string fresh;
  kj::ObjectWriter empty(fresh);
  // Here nothing has been written yet, so the flag is still true and "only" gets no leading comma.
  kj::ObjectWriter same(fresh, empty.first());
  same.member("only", std::uint64_t{7});
  same.close();
  EXPECT_EQ(fresh, R"({"only":7})");
}

TEST(JsonWriter, ValuesKeepKeyOrderAndLeaveOutOmittedMembers) {
  auto r = kj::read_text<Sample>(R"({"name":"n","count":2,"pair":["p"]})");
  ASSERT_TRUE(r.has_value());
  const json value = kj::to_value(*r);
  EXPECT_FALSE(value.contains("data"));
  // The tree sorts its keys, so `code` comes first here, whereas to_text follows the descriptor
  // and starts with `flag`. The pair given as ["p"] comes out in object form.
  EXPECT_EQ(value.dump(),
            R"({"code":0,"count":2,"created":null,"extra":{},"flag":false,"name":"n",)"
            R"("pair":{"a":"p","b":null},"pairs":[],"policy":"prompt","tags":null})");
}

}  // namespace
}  // namespace kestrune::json_test
