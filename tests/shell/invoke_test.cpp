// A command reply is a tree or text a command wrote; whichever it holds, every
// reader sees the same JSON value and never a text reply taken for null.

#include "shell/invoke.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

namespace kestrune {
namespace {

using nlohmann::json;

TEST(ReplyValueTest, TextKeepsItsValueThroughCopiesAndEveryReader) {
  const std::string text = R"([{"b":1,"a":"x"}])";
  const ReplyValue written = ReplyValue::from_text(text);
  // Copied, moved and held in a Reply as the dispatcher hands it on.
  std::vector<ReplyValue> held{written};
  Reply reply = std::move(held.front());
  ASSERT_TRUE(reply.has_value());
  const ReplyValue& value = *reply;

  ASSERT_TRUE(value.is_text());
  EXPECT_EQ(value.text(), text);
  EXPECT_EQ(value.dump(), text);
  EXPECT_EQ(value.to_json(), json::parse(text));
  EXPECT_EQ(ReplyValue(written).to_json(), json::parse(text));  // the moving form
  // A reader asking for the tree of a text reply is told so, not given null.
  EXPECT_THROW((void)value.tree(), std::bad_variant_access);

  const ReplyValue tree = json{{"a", 1}};
  EXPECT_FALSE(tree.is_text());
  EXPECT_EQ(tree.tree(), (json{{"a", 1}}));
  EXPECT_THROW((void)tree.text(), std::bad_variant_access);
  EXPECT_FALSE(ReplyValue().is_text());
  EXPECT_EQ(ReplyValue().tree(), json(nullptr));
}

TEST(ReplyValueTest, EqualityIsByJsonValueWhateverTheForm) {
  struct Row {
    const char* name;
    ReplyValue a;
    ReplyValue b;
    bool equal;
  };
  const std::vector<Row> rows = {
      {"same text", ReplyValue::from_text("[1]"), ReplyValue::from_text("[1]"), true},
      {"text spelt otherwise", ReplyValue::from_text(R"({"a":1,"b":2})"),
       ReplyValue::from_text(R"({"b":2,"a":1})"), true},
      {"text and tree, member order aside", ReplyValue::from_text(R"({"b":[true],"a":"\u00e9"})"),
       json{{"a", "\xc3\xa9"}, {"b", {true}}}, true},
      {"text and tree differing", ReplyValue::from_text(R"({"a":1})"), json{{"a", 2}}, false},
      {"text null and an empty tree", ReplyValue::from_text("null"), ReplyValue(), true},
      {"text list and a null tree", ReplyValue::from_text("[]"), ReplyValue(), false},
      {"trees", json::array({1, "x"}), json::array({1, "x"}), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.a == row.b, row.equal);
    EXPECT_EQ(row.b == row.a, row.equal);
  }
}

TEST(ReplyValueTest, ScriptFormIsTheSameValueAndSafeInsideAScript) {
  // Text passes as it stands but for the two separators scripts may not hold raw.
  const std::string text =
      "[\"line\xe2\x80\xa8para\xe2\x80\xa9\",\"\xe2\x82\xac \xe2\x80\xa7\","
      "\"tail\xe2\x80\xa8\"]";
  const std::string script = reply_script(ReplyValue::from_text(text));
  EXPECT_EQ(script,
            "[\"line\\u2028para\\u2029\",\"\xe2\x82\xac \xe2\x80\xa7\","
            "\"tail\\u2028\"]");

  // A tree is written as ASCII, invalid UTF-8 replaced.
  const ReplyValue tree = json{{"t", "\xe2\x80\xa8 \xc3\xa9 \xff"}};
  const std::string tree_script = reply_script(tree);
  for (char c : tree_script) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  EXPECT_EQ(json::parse(tree_script), (json{{"t", "\xe2\x80\xa8 \xc3\xa9 \xef\xbf\xbd"}}));
}

}  // namespace
}  // namespace kestrune
