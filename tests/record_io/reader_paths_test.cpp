/*
 * Runs two tables of texts through three ways of reading the same record: the direct reader, the
 * reference reader and the combined read_text. A helper reads each text in all three ways,
 * compares the results as written-back text, and reports whether the direct reader accepted it.
 * The first table holds texts that must succeed directly, the second texts that the reference
 * reader must fail and the direct one must decline. A change to either reader's accepted grammar
 * therefore shows up as a disagreement here.
 */
#include "record_io/reader_paths.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "record_io/reader.h"
#include "record_io/writer.h"

// The direct reader must accept exactly what the reference reader accepts and
// read it into the same records; everything else falls back to the reference
// reader, whose error texts the other reader tests pin down.

namespace kestrune::json_paths_test {
namespace {

namespace kj = kestrune::record_io;
using nlohmann::json;

enum class Mode { Fast, Slow };

const kj::EnumDesc& json_enum(const Mode*) {
  static const kj::EnumDesc desc = kj::enumeration<Mode>({"fast", "slow"});
  return desc;
}

struct Leaf {
  std::string id;
  std::optional<std::uint32_t> weight;
};

const kj::RecordDesc& json_record(const Leaf*) {
  // Refusing unknown keys makes {"id":"a","other":1} an error inside a leaf, whereas the enclosing
  // record skips a key it does not know, such as "skipped".
  static const kj::RecordDesc desc{"Leaf",
                                   {kj::field<&Leaf::id>("id"), kj::field<&Leaf::weight>("weight")},
                                   kj::UnknownKeys::Refuse};
  return desc;
}

// Gathers the field shapes the readers have to handle: scalars, a free-form value, a map, lists,
// nested records, an enumeration and optionals inside optionals.
struct Every {
  std::string text;
  bool flag = false;
  std::uint64_t count = 0;
  std::int64_t delta = 0;
  double ratio = 0;
  std::optional<json> any;
  std::map<std::string, std::string> labels;
  std::vector<Leaf> leaves;
  std::optional<Leaf> leaf;
  Mode mode = Mode::Fast;
  std::optional<std::uint64_t> created;
  // Null can stand for the whole list or for a single name in it: null leaves names empty, while
  // [null,"x"] holds two entries.
  std::optional<std::vector<std::optional<std::string>>> names;
};

const kj::RecordDesc& json_record(const Every*) {
  // The array form follows this order, so it takes at most twelve elements; a thirteenth is an
  // error. The type given to created lets a negative number through as absent, so -5 reads without
  // fault, while count, a plain unsigned field, rejects -1.
  static const kj::RecordDesc desc{
      "Every",
      {
          kj::field<&Every::text>("text"),
          kj::field<&Every::flag>("flag", kj::defaulted),
          kj::field<&Every::count>("count", kj::defaulted),
          kj::field<&Every::delta>("delta", kj::defaulted),
          kj::field<&Every::ratio>("ratio", kj::defaulted),
          kj::field<&Every::any>("any"),
          kj::field<&Every::labels>("labels", kj::defaulted),
          kj::field<&Every::leaves>("leaves", kj::defaulted),
          kj::field<&Every::leaf>("leaf"),
          kj::field<&Every::mode>("mode", kj::defaulted),
          kj::field<&Every::created>("created", {.presence = kj::Presence::Defaulted,
                                                 .type = kj::u64_or_absent_when_negative()}),
          kj::field<&Every::names>("names"),
      }};
  return desc;
}

struct Read {
  bool direct = false;
  std::string rendered;  // the record written back, or "ERR " and the reference error
};

Read read_both(std::string_view text) {
  Every direct;
  Every reference;
  Read out;
  // The direct reader answers only yes or no; the wording and position of a fault come from the
  // reference reader below.
  out.direct = kj::detail::read_text_direct(text, kj::type_desc<Every>(), &direct);
  auto error = kj::detail::read_text_reference(text, kj::type_desc<Every>(), &reference);
  if (error) {
    out.rendered = "ERR " + error->display();
  } else {
    out.rendered = kj::to_text(reference);
    // Records are compared only when both readers succeed. A direct success on a text the
    // reference rejects is caught by the caller, which expects direct to be false for such texts.
    if (out.direct) {
      EXPECT_EQ(kj::to_text(direct), out.rendered);
    }
  }
  // The combined reader answers what the reference does.
  auto combined = kj::read_text<Every>(text);
  // For a fault this compares the full display text, so the combined reader must also report the
  // same position.
  EXPECT_EQ(combined ? kj::to_text(*combined) : "ERR " + combined.error().display(), out.rendered);
  return out;
}

TEST(JsonReaderPaths, ReadsWellFormedTextDirectlyIntoTheSameRecords) {
  // Several rows sit on a limit whose other side is in the next test: weight 4294967295 fits 32
  // bits and 4294967296 does not, 1e-400 underflows and is accepted while 1e400 overflows and
  // fails, and the UTF-8 rows end at U+D7FF and U+10FFFF, the last code points before the
  // surrogates and at the top of Unicode. Repeated keys are fine in free-form values and maps, but
  // not for a record's own fields.
  const std::vector<std::string> texts = {
      R"({"text":"plain"})",
      "\xEF\xBB\xBF {\"text\":\"after a byte-order mark\"}\r\n\t ",
      R"({"text":"esc \"\\\/\b\f\n\r\t \u0041\u00e9\u20ac\ud83d\ude00 \u0000 end"})",
      "{\"text\":\"utf-8 \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF \xF4\x8F\xBF\xBF\"}",
      R"({"text":"n","count":18446744073709551615,"delta":-9223372036854775808,"ratio":-0.5e-3})",
      R"({"text":"n","ratio":1E+2,"delta":-0,"count":0})",
      R"({"text":"n","ratio":12,"any":1e-400})",
      R"({"text":"n","any":18446744073709551616})",
      R"({"text":"n","any":-9223372036854775809})",
      R"({"text":"n","any":{"b":[1,-2,3.25,true,false,null,"s",{"k":{}}],"a":{"a":1,"a":2}}})",
      R"({"text":"n","any":null,"leaf":null,"names":null,"created":null})",
      R"({"text":"n","created":-5,"names":[null,"x"],"mode":{"slow":null}})",
      R"({"text":"n","created":7,"mode":"slow","labels":{"k":"1","k":"2","\u006b2":"3"}})",
      R"({"text":"n","leaves":[{"id":"a"},{"weight":4294967295,"id":"b"},["c",null],["d"]]})",
      R"({"text":"n","leaves":[{"id":"a,]}\"[{"},{"id":"\\"},["[,"]]})",
      R"({"text":"n","leaf":["x",3],"skipped":{"deep":[[[{"x":"\ud800\udc00"}]]],"n":-1.5e7}})",
      R"(["t",true,1,-1,2.5,[1],{},[],null,"slow",null,[]])",
      R"(  { "text" : "spaced" , "leaves" : [ ] , "labels" : { } }  )",
      // Records in a list whose keys change order, and a key written with an escape.
      R"({"text":"n","leaves":[{"id":"a","weight":1},{"id":"b","weight":2},{"weight":3,"id":"c"},)"
      R"({"id":"d"},{"\u0069d":"e","weight":5},{ "id" : "f" , "weight" : 6 }]})",
      // A list long enough to be counted ahead, with brackets, commas and escapes in its strings.
      R"({"text":"n","leaves":[{"id":"0"},{"id":"1,]"},{"id":"2\""},{"id":"3\\"},{"id":"4}"},)"
      R"({"id":"5"},{"id":"6"},{"id":"7"},{"id":"8 [{,\"x\" \\\"}"},["9"],{"id":"10"},)"
      R"({"id":"a much longer identifier, past a few words, \"quoted\" and \u00e9"}]})",
      "{\"text\":\"a long plain run of text, then \xC3\xA9 and \\n past the first words: "
      "0123456789abcdef\xF0\x9F\x98\x80 0123456789abcdef\"}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const Read r = read_both(text);
    // A search from the end limited to offset 0 can match only a prefix, so a record whose text
    // contains "ERR " further in would not be mistaken for a failure.
    EXPECT_TRUE(r.rendered.rfind("ERR ", 0) != 0) << r.rendered;
    EXPECT_TRUE(r.direct);
  }
}

TEST(JsonReaderPaths, LeavesEveryFaultToTheReferenceReader) {
  // The faults cover syntax, encoding, types and nesting. Some are placed late, after a valid
  // first list element or past sixteen plain characters, so that a shortcut taken for regular
  // input cannot step over them. Values under unknown keys are checked too: an unclosed "skipped"
  // list fails, and so does one of 129 levels.
  const std::vector<std::string> texts = {
      "",
      "   ",
      "\xEF\xBB",
      R"({"text":"n"} x)",
      R"({"text":"n",})",
      R"({"text":"n" "flag":true})",
      R"({"text":"n","leaves":[{"id":"a"},]})",
      R"({"text":"n","text":"m"})",
      R"({"flag":true})",
      R"({"text":5})",
      R"({"text":"n","count":-1})",
      R"({"text":"n","count":1.0})",
      R"({"text":"n","ratio":1e400})",
      R"({"text":"n","any":-1e999})",
      R"({"text":"n","any":01})",
      R"({"text":"n","any":1.})",
      R"({"text":"n","any":.5})",
      R"({"text":"n","any":1e})",
      R"({"text":"n","any":+1})",
      R"({"text":"n","any":tru})",
      R"({"text":"n","any":nul})",
      R"({"text":"n","any":NaN})",
      "{\"text\":\"tab\tinside\"}",
      "{\"text\":\"bad \xC0\xAF\"}",
      "{\"text\":\"bad \xED\xA0\x80\"}",
      "{\"text\":\"bad \xF4\x90\x80\x80\"}",
      "{\"text\":\"cut \xE2\x82\"}",
      R"({"text":"\x41"})",
      R"({"text":"\u12"})",
      R"({"text":"\udc00"})",
      R"({"text":"\ud800"})",
      R"({"text":"\ud800\u0041"})",
      R"({"text":"unterminated)",
      R"({"text":"n","leaves":[{"id":"a","other":1}]})",
      R"({"text":"n","leaves":[["a",1,2]]})",
      R"({"text":"n","leaves":[[]]})",
      R"({"text":"n","leaf":{"weight":4294967296,"id":"x"}})",
      R"({"text":"n","mode":"fastest"})",
      R"({"text":"n","mode":{"slow":1}})",
      R"({"text":"n","mode":{"slow":null,"fast":null}})",
      R"({"text":"n","mode":{}})",
      R"({"text":"n","labels":{"k":1}})",
      R"({"text":"n","labels":[]})",
      R"({"text":"n","names":[1]})",
      R"(["t",true,1,-1,2.5,null,{},[],null,"slow",null,null,"extra"])",
      R"({"text":"n","skipped":[1,2)",
      R"({"text":"n","leaves":[{"weight":1,"id":"a"},{"id":"b","weight":2,"id":"c"}]})",
      R"({"text":"n","leaves":[{"id":"a"},{"idx":"b"}]})",
      R"({"text":"n","leaves":[{"id":"a"},{"id":"b"},{"id""c"}]})",
      "{\"text\":\"0123456789abcdef 0123\x01\"}",
      "{\"text\":\"0123456789abcdef 0123\xC0\xAF\"}",
      "{\"text\":\"0123456789abcdef 0123456789abcdef",
      R"({1:2})",
      std::string(200, '[') + std::string(200, ']'),
      R"({"text":"n","skipped":)" + std::string(129, '[') + std::string(129, ']') + "}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const Read r = read_both(text);
    EXPECT_EQ(r.rendered.rfind("ERR ", 0), 0u) << r.rendered;
    // Declining is enough for the direct reader, since the error the caller sees is the reference
    // reader's.
    EXPECT_FALSE(r.direct);
  }
}

}  // namespace
}  // namespace kestrune::json_paths_test
