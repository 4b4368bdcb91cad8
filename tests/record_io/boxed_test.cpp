// record_io::Boxed: a heap-held member that behaves as a value, and reads and
// writes exactly as std::optional does.

#include "record_io/boxed.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "record_io/writer.h"

namespace kestrune::record_io {

struct BoxedTestInner {
  std::string name;
  std::vector<std::string> tags;
  friend bool operator==(const BoxedTestInner&, const BoxedTestInner&) = default;
};

// Twin records: one holds the section boxed, the other as std::optional.
struct BoxedTestHolder {
  std::string gid;
  Boxed<BoxedTestInner> section;
  Boxed<BoxedTestInner> omitted;
};
struct BoxedTestOptionalHolder {
  std::string gid;
  std::optional<BoxedTestInner> section;
  std::optional<BoxedTestInner> omitted;
};

const RecordDesc& json_record(const BoxedTestInner*) {
  static const RecordDesc desc{
      "Inner",
      {field<&BoxedTestInner::name>("name"), field<&BoxedTestInner::tags>("tags", defaulted)}};
  return desc;
}
const RecordDesc& json_record(const BoxedTestHolder*) {
  static const RecordDesc desc{
      "Holder",
      {field<&BoxedTestHolder::gid>("gid"), field<&BoxedTestHolder::section>("section"),
       field<&BoxedTestHolder::omitted>("omitted", omit_when_absent)}};
  return desc;
}
const RecordDesc& json_record(const BoxedTestOptionalHolder*) {
  static const RecordDesc desc{
      "Holder",
      {field<&BoxedTestOptionalHolder::gid>("gid"),
       field<&BoxedTestOptionalHolder::section>("section"),
       field<&BoxedTestOptionalHolder::omitted>("omitted", omit_when_absent)}};
  return desc;
}

namespace {

TEST(BoxedTest, CopiesAreDeepAndCompareByValue) {
  Boxed<BoxedTestInner> empty;
  EXPECT_FALSE(empty.has_value());
  EXPECT_TRUE(empty == std::nullopt);
  EXPECT_THROW((void)empty.value(), std::bad_optional_access);

  Boxed<BoxedTestInner> a = BoxedTestInner{"a", {"x"}};
  Boxed<BoxedTestInner> copy = a;
  ASSERT_TRUE(copy.has_value());
  EXPECT_NE(&*copy, &*a);  // its own value, not a shared one
  EXPECT_EQ(copy, a);
  copy->tags.push_back("y");
  EXPECT_EQ(a->tags, std::vector<std::string>{"x"});
  EXPECT_NE(copy, a);

  // Assignment in every combination of empty and held.
  Boxed<BoxedTestInner> target;
  target = a;  // empty <- held
  EXPECT_EQ(target, a);
  target = copy;  // held <- held
  EXPECT_EQ(target->tags, (std::vector<std::string>{"x", "y"}));
  target = empty;  // held <- empty
  EXPECT_FALSE(target.has_value());
  EXPECT_EQ(target, empty);
  const auto& same = a;
  a = same;  // self
  EXPECT_EQ(a->name, "a");

  target.emplace(BoxedTestInner{"e", {}});
  EXPECT_EQ(target->name, "e");
  target = std::nullopt;
  EXPECT_FALSE(target);
  EXPECT_NE(target, a);

  Boxed<BoxedTestInner> moved = std::move(copy);
  EXPECT_EQ(moved->name, "a");
  EXPECT_EQ(a.to_optional(), (std::optional<BoxedTestInner>(BoxedTestInner{"a", {"x"}})));
  EXPECT_EQ(empty.to_optional(), std::nullopt);
}

// Every text reads to the same record and the same error, and writes back the
// same text and tree, whether the section is boxed or std::optional.
TEST(BoxedTest, ReadsAndWritesAsStdOptional) {
  const std::string texts[] = {
      R"({"gid":"g"})",
      R"({"gid":"g","section":null,"omitted":null})",
      R"({"gid":"g","section":{"name":"n","tags":["t"]},"omitted":{"name":"o"}})",
      R"(["g",{"name":"n"},null])",
      R"(["g",["n",["t"]]])",
      R"({"gid":"g","section":{"tags":[]}})",              // missing field inside
      R"({"gid":"g","section":"text"})",                   // wrong type
      R"({"gid":"g","section":{"name":"n","name":"m"}})",  // duplicate key
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto boxed = read_text<BoxedTestHolder>(text);
    auto optional = read_text<BoxedTestOptionalHolder>(text);
    ASSERT_EQ(boxed.has_value(), optional.has_value());
    if (!boxed) {
      EXPECT_EQ(boxed.error().display(), optional.error().display());
      continue;
    }
    EXPECT_EQ(boxed->section.to_optional(), optional->section);
    EXPECT_EQ(boxed->omitted.to_optional(), optional->omitted);
    EXPECT_EQ(to_text(*boxed), to_text(*optional));
    EXPECT_EQ(to_value(*boxed), to_value(*optional));

    auto from_value = read_value<BoxedTestHolder>(nlohmann::json::parse(text));
    ASSERT_TRUE(from_value.has_value());
    EXPECT_EQ(from_value->section, boxed->section);
  }

  BoxedTestHolder bare{"g", {}, {}};
  EXPECT_EQ(to_text(bare), R"({"gid":"g","section":null})");
}

}  // namespace
}  // namespace kestrune::record_io
