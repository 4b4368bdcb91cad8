// Enumerations in the one-member object form {"name": null}, from text and
// from parsed values, beside the plain name.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "record_io/reader.h"

namespace kestrune::json_enum_object_test {
namespace {

namespace kj = kestrune::record_io;

enum class Mode { Relative, Absolute };

const kj::EnumDesc& json_enum(const Mode*) {
  // Names pair with enumerators by position, so this list must keep the order of Mode: swapping
  // the two names would read "absolute" as Relative.
  static const kj::EnumDesc desc = kj::enumeration<Mode>({"relative", "absolute"});
  return desc;
}

struct Holder {
  // Relative is also the starting value, so a reader that forgot to store the mode would go
  // unnoticed on "relative"; the "absolute" rows are the ones that prove a store.
  Mode mode = Mode::Relative;
  std::vector<std::string> tail;
};

const kj::RecordDesc& json_record(const Holder*) {
  // Field order gives the array form its positions: in [{"absolute":null},[]] the object is the
  // mode and the empty list is the tail.
  static const kj::RecordDesc desc{"Holder",
                                   {
                                       kj::field<&Holder::mode>("mode"),
                                       kj::field<&Holder::tail>("tail", kj::defaulted),
                                   }};
  return desc;
}

// "ok:<mode>" or "err:<message>", from text and from the parsed value alike.
std::string outcome_of_text(const std::string& text) {
  auto read = kj::read_text<Holder>(text);
  // Uses the bare message instead of display(), which adds the position for text, so that one
  // expected string serves both sources.
  if (!read) return "err:" + read.error().message;
  return std::string("ok:") + (read->mode == Mode::Absolute ? "absolute" : "relative");
}
std::string outcome_of_value(const std::string& text) {
  auto read = kj::read_value<Holder>(nlohmann::json::parse(text));
  if (!read) return "err:" + read.error().message;
  return std::string("ok:") + (read->mode == Mode::Absolute ? "absolute" : "relative");
}

TEST(EnumObjectForm, ReadsLikeTheNameFromTextAndValue) {
  // The object form needs exactly one member whose key is a known name and whose value is null. {}
  // and a two-member object fail on the count, "Absolute" fails on its case, and true, {} or [] as
  // the member's value fail as not being a unit.
  struct Case {
    std::string body;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"mode":"absolute"})", "ok:absolute"},
      {R"({"mode":{"absolute":null}})", "ok:absolute"},
      {R"({"mode":{"relative":null},"tail":["x"]})", "ok:relative"},
      {R"(["absolute"])", "ok:absolute"},
      {R"([{"absolute":null},[]])", "ok:absolute"},
      {R"({"mode":{"absolute":true}})", "err:invalid type: boolean `true`, expected unit"},
      {R"({"mode":{"absolute":{}}})", "err:invalid type: map, expected unit"},
      {R"({"mode":{"absolute":[]}})", "err:invalid type: sequence, expected unit"},
      {R"({"mode":{}})", "err:invalid value: map, expected map with a single key"},
      {R"({"mode":{"absolute":null,"relative":null}})",
       "err:invalid value: map, expected map with a single key"},
      {R"({"mode":{"Absolute":null}})",
       "err:unknown variant `Absolute`, expected `relative` or `absolute`"},
      {R"({"mode":["absolute"]})", "err:invalid type: sequence, expected variant identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(outcome_of_text(c.body), c.outcome);
    EXPECT_EQ(outcome_of_value(c.body), c.outcome);
  }
}

TEST(EnumObjectForm, TextErrorsCarryAPosition) {
  auto read = kj::read_text<Holder>(R"({"mode":{"absolute":1}})");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().position.has_value());
  // The object closes the enumeration; the record goes on afterwards.
  auto ok = kj::read_text<Holder>(R"({"mode":{"absolute":null},"tail":["a","b"]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  // Finding both strings shows that the inner brace ended only the enumeration: had it been left
  // unread or taken for the record's end, tail would not have been filled.
  EXPECT_EQ(ok->tail, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kestrune::json_enum_object_test
