// Small unsigned fields and types read by a function of their own (a value
// with several JSON forms), inside records, from text and from parsed values.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "record_io/describe.h"
#include "record_io/reader.h"
#include "record_io/reader_paths.h"
#include "record_io/writer.h"

namespace kestrune::json_custom_form_test {
namespace {

namespace kj = kestrune::record_io;
using nlohmann::json;

// A range given as one count (3 stands for [3, 3]) or as the pair [from, to].
struct Span {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// Returns nothing on success and the error otherwise; out is written only once the whole form has
// been recognised. A negative or fractional number matches neither form and ends in the error.
std::optional<std::string> read_span(json& v, Span& out) {
  if (v.is_number_unsigned()) {
    out.from = out.to = v.get<std::uint64_t>();
    return std::nullopt;
  }
  // The order of these tests matters: indexing a non-const json that is not an array throws, and
  // indexing past the end of an array would grow it with nulls. [1,2,3] stops at the size test.
  if (v.is_array() && v.size() == 2 && v[0].is_number_unsigned() && v[1].is_number_unsigned()) {
    out.from = v[0].get<std::uint64_t>();
    out.to = v[1].get<std::uint64_t>();
    return std::nullopt;
  }
  return kj::invalid_type(v, "a span");
}

// Writes the pair even for a span read from a single count, so 3 comes back as [3,3], which
// read_span accepts again.
json span_value(const Span& span) {
  return json::array({span.from, span.to});
}

// The pointer is never read; its type alone selects this overload. The static is built on the
// first call, so the returned reference stays valid afterwards.
const kj::TypeDesc& json_custom(const Span*) {
  static const kj::TypeDesc desc = kj::custom_type<Span, &read_span, &span_value>("a span");
  return desc;
}

struct Shelf {
  std::uint8_t tier = 0;
  Span span;
  std::optional<Span> extra;
  std::vector<Span> more;
};

const kj::RecordDesc& json_record(const Shelf*) {
  // The order of the fields is also their order in the array form: [7,[1,2]] sets tier to 7 and
  // span to [1,2]. An absent extra is written as null and an absent more as an empty list, while
  // an absent span is an error.
  static const kj::RecordDesc desc{"Shelf",
                                   {
                                       kj::field<&Shelf::tier>("tier"),
                                       kj::field<&Shelf::span>("span"),
                                       kj::field<&Shelf::extra>("extra"),
                                       kj::field<&Shelf::more>("more", kj::defaulted),
                                   }};
  return desc;
}

// Folds success and failure into one string, so a single table column can hold either outcome.
std::string rendered_from_text(std::string_view text) {
  auto r = kj::read_text<Shelf>(text);
  return r ? kj::to_text(*r) : "ERR " + r.error().display();
}

// json::parse throws on malformed text before the record reader runs, so every input in the table
// has to be valid JSON and may be wrong only for the record.
std::string rendered_from_value(std::string_view text) {
  auto r = kj::read_value<Shelf>(json::parse(text));
  return r ? kj::to_text(*r) : "ERR " + r.error().display();
}

TEST(JsonCustomForms, ReadsSmallIntegersAndCustomFormsFromTextAndValuesAlike) {
  struct Case {
    std::string_view input;
    // Columns count from 1 and name the last character of the offending value: in
    // {"tier":256,"span":1} the number fills columns 9 to 11, so the error says column 11. A
    // missing field is placed at the brace that closes the record.
    std::string_view from_text;   // "ERR ..." or the record written back
    std::string_view from_value;  // empty: the text's outcome without the position
  };
  const std::vector<Case> cases = {
      {R"({"tier":0,"span":3})", R"({"tier":0,"span":[3,3],"extra":null,"more":[]})", ""},
      {R"({"tier":255,"span":[1,2],"extra":[4,5],"more":[7,[8,9]]})",
       R"({"tier":255,"span":[1,2],"extra":[4,5],"more":[[7,7],[8,9]]})", ""},
      // The record goes on after a custom value in either form.
      {R"({"span":[1,2],"tier":3,"extra":6})", R"({"tier":3,"span":[1,2],"extra":[6,6],"more":[]})",
       ""},
      {R"([7,[1,2]])", R"({"tier":7,"span":[1,2],"extra":null,"more":[]})", ""},
      {R"({"tier":1,"span":1,"extra":null})", R"({"tier":1,"span":[1,1],"extra":null,"more":[]})",
       ""},
      {R"({"tier":256,"span":1})",
       "ERR invalid value: integer `256`, expected u8 at line 1 column 11",
       "ERR invalid value: integer `256`, expected u8"},
      {R"({"tier":-1,"span":1})",
       "ERR invalid value: integer `-1`, expected u8 at line 1 column 10",
       "ERR invalid value: integer `-1`, expected u8"},
      {R"({"tier":18446744073709551615,"span":1})",
       "ERR invalid value: integer `18446744073709551615`, expected u8 at line 1 column 28",
       "ERR invalid value: integer `18446744073709551615`, expected u8"},
      {R"({"tier":1.5,"span":1})",
       "ERR invalid type: floating point `1.5`, expected u8 at line 1 column 11",
       "ERR invalid type: floating point `1.5`, expected u8"},
      {R"({"tier":"1","span":1})",
       "ERR invalid type: string \"1\", expected u8 at line 1 column 11",
       "ERR invalid type: string \"1\", expected u8"},
      {R"({"tier":null,"span":1})", "ERR invalid type: null, expected u8 at line 1 column 12",
       "ERR invalid type: null, expected u8"},
      {R"({"tier":1})", "ERR missing field `span` at line 1 column 10", "ERR missing field `span`"},
      {R"({"tier":1,"span":"x"})",
       "ERR invalid type: string \"x\", expected a span at line 1 column 20",
       "ERR invalid type: string \"x\", expected a span"},
      {R"({"tier":1,"span":null})", "ERR invalid type: null, expected a span at line 1 column 21",
       "ERR invalid type: null, expected a span"},
      // A container is read whole; its fault is placed where it closes.
      {R"({"tier":1,"span":[1,2,3]})",
       "ERR invalid type: sequence, expected a span at line 1 column 24",
       "ERR invalid type: sequence, expected a span"},
      {R"({"tier":1,"span":[1,{"a":[[]]}]})",
       "ERR invalid type: sequence, expected a span at line 1 column 31",
       "ERR invalid type: sequence, expected a span"},
      {R"({"tier":1,"span":{"from":1}})",
       "ERR invalid type: map, expected a span at line 1 column 27",
       "ERR invalid type: map, expected a span"},
      {R"({"tier":1,"span":1,"more":[1,"x"]})",
       "ERR invalid type: string \"x\", expected a span at line 1 column 32",
       "ERR invalid type: string \"x\", expected a span"},
      {R"(["x",1])", "ERR invalid type: string \"x\", expected u8 at line 1 column 4",
       "ERR invalid type: string \"x\", expected u8"},
  };
  for (const auto& [input, from_text, from_value] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(rendered_from_text(input), from_text);
    std::string expected_value{from_value};
    // Only faults differ between the two sources, because a parsed value has no position to
    // report; successful rows leave the third column empty and share the second.
    if (expected_value.empty()) expected_value = from_text;
    EXPECT_EQ(rendered_from_value(input), expected_value);
    // The direct text reader takes exactly the texts that read without fault.
    Shelf direct;
    const bool accepted = kj::detail::read_text_direct(input, kj::type_desc<Shelf>(), &direct);
    // Every row that ends in an error must be turned down by the direct reader, not read into a
    // partly filled record that passes for a result.
    EXPECT_EQ(accepted, !from_text.starts_with("ERR "));
    if (accepted) {
      EXPECT_EQ(kj::to_text(direct), from_text);
    }
  }
}

TEST(JsonCustomForms, CustomValuesNestNoDeeperThanAnyOther) {
  // The record's own object adds one level to the 128 arrays, making 129. These arrays are no
  // valid span either, so the message checked below shows that the depth limit is reported before
  // read_span's own complaint.
  const std::string deep =
      R"({"tier":1,"span":)" + std::string(128, '[') + std::string(128, ']') + "}";
  auto refused = kj::read_text<Shelf>(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
}

TEST(JsonCustomForms, WritesCustomValuesAsTheirOwnJson) {
  const Shelf shelf{.tier = 9, .span = {1, 4}, .extra = Span{2, 2}, .more = {}};
  // Compares trees rather than text, so this covers to_value without going through to_text. The
  // optional span {2,2} is written as a pair, not shortened to the count 2.
  EXPECT_EQ(kj::to_value(shelf), json::parse(R"({"tier":9,"span":[1,4],"extra":[2,2],"more":[]})"));
}

}  // namespace
}  // namespace kestrune::json_custom_form_test
