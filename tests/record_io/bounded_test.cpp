/*
 * Checks that JSON text nested past a bound is cut off during parsing while the rest of the
 * message stays readable. The texts go through parse_bounded, which answers with a tree, a
 * too_deep flag and the keys leading to the refused container. Text that is not JSON gives a
 * discarded value instead, so the tests check for that before they index into the tree. Finished
 * trees, including ones built in memory, are measured by nested_deeper_than.
 */
#include "record_io/bounded.h"

#include <gtest/gtest.h>

namespace kestrune::record_io {
namespace {

std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(BoundedParseTest, RefusesNestingBeyondTheBoundWhileParsing) {
  struct Case {
    std::string name;
    std::string text;
    bool too_deep;
    // Keys on the path to the refused container, outermost first: args, then options. Both are
    // empty when nothing was refused or when only arrays enclose it.
    std::string outer_key;
    std::string inner_key;
  };
  const Case cases[] = {
      {"at the bound", nested(kMaxDepth), false, "", ""},
      {"one past the bound", nested(kMaxDepth + 1), true, "", ""},
      // Far past it: parsing must not recurse per level.
      {"a hundred thousand levels", nested(100000), true, "", ""},
      {"inside an argument",
       R"({"id":1,"cmd":"x","args":{"uris":["u"],"options":)" + nested(20000) + "}}", true, "args",
       "options"},
      {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\"]", false, "",
       ""},
  };
  for (const auto& [name, text, too_deep, outer_key, inner_key] : cases) {
    SCOPED_TRACE(name);
    const auto parsed = parse_bounded(text);
    ASSERT_FALSE(parsed.value.is_discarded());
    EXPECT_EQ(parsed.too_deep, too_deep);
    EXPECT_EQ(parsed.outer_key, outer_key);
    EXPECT_EQ(parsed.inner_key, inner_key);
    EXPECT_FALSE(nested_deeper_than(parsed.value));
    // What was kept dumps and copies safely.
    const nlohmann::json copy = parsed.value;
    EXPECT_FALSE(copy.dump().empty());
  }
  // What lies beside a refused container still reads.
  const auto partial = parse_bounded(R"({"id":7,"b":[1],"cmd":"x"})", 1);
  // With a bound of 1 the top object is level one and [1] is level two, so b is refused while id
  // before it and cmd after it survive.
  EXPECT_TRUE(partial.too_deep);
  EXPECT_EQ(partial.outer_key, "b");
  EXPECT_EQ(partial.value["id"], 7);
  EXPECT_EQ(partial.value["cmd"], "x");
}

TEST(BoundedParseTest, TextThatIsNotJsonIsDiscarded) {
  // The last text has lost its first bracket, so 199 open and 200 close.
  for (const std::string& text :
       {std::string(), std::string("{"), std::string("[1,]"), nested(200).substr(1)}) {
    SCOPED_TRACE(text.substr(0, 20));
    const auto parsed = parse_bounded(text);
    EXPECT_TRUE(parsed.value.is_discarded());
    EXPECT_FALSE(parsed.too_deep);
  }
}

TEST(BoundedParseTest, BuildsTheSameTreeAsThePlainParser) {
  const std::string text =
      R"({"a":[1,-2,3.5,1e300,18446744073709551615,true,false,null],"b":{"x":"\u00e9\ud83d\ude00",)"
      R"("y":[],"z":{}},"dup":1,"dup":2,"":[{"k":[{"k":[]}]}]})";
  const auto parsed = parse_bounded(text);
  ASSERT_FALSE(parsed.value.is_discarded());
  EXPECT_FALSE(parsed.too_deep);
  EXPECT_EQ(parsed.value, nlohmann::json::parse(text));
  EXPECT_EQ(parse_bounded("\"only\"").value, "only");
  EXPECT_EQ(parse_bounded(" 42 ").value, 42);
}

// One message carrying a long list of objects (a page call, an IPC line) must
// parse in time linear in its length: every object closing used to rescan all
// its siblings.
TEST(BoundedParseTest, ParsesALongArrayOfObjects) {
  constexpr int kObjects = 100000;
  std::string text = R"({"cmd":"x","args":{"items":[)";
  for (int i = 0; i < kObjects; ++i) {
    if (i > 0) text += ',';
    text += R"({"gid":")" + std::to_string(i) + R"(","files":[{"index":1}]})";
  }
  text += "]}}";
  const auto parsed = parse_bounded(text);
  ASSERT_FALSE(parsed.value.is_discarded());
  EXPECT_FALSE(parsed.too_deep);
  const auto& items = parsed.value["args"]["items"];
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kObjects));
  EXPECT_EQ(items.back()["gid"], std::to_string(kObjects - 1));
  EXPECT_EQ(items.back()["files"][0]["index"], 1);
}

TEST(BoundedParseTest, MeasuresATreeWithoutRecursing) {
  nlohmann::json deep = 1;
  // Moving the tree into its new wrapper avoids copying all the inner levels on every round.
  for (int i = 0; i < 100000; ++i) deep = nlohmann::json::array({std::move(deep)});
  EXPECT_TRUE(nested_deeper_than(deep));
  nlohmann::json at_bound = 1;
  for (std::size_t i = 0; i < kMaxDepth; ++i) {
    // The inner braces form a key and value pair, so each round adds one object level rather than
    // an array.
    at_bound = nlohmann::json{{"k", std::move(at_bound)}};
  }
  EXPECT_FALSE(nested_deeper_than(at_bound));
  EXPECT_TRUE(nested_deeper_than(nlohmann::json::array({at_bound})));
  // A scalar has no levels at all, so even a bound of 0 holds it.
  EXPECT_FALSE(nested_deeper_than(nlohmann::json("scalar"), 0));
}

}  // namespace
}  // namespace kestrune::record_io
