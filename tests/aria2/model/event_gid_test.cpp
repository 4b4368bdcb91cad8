#include "aria2/model/event_gid.h"

#include <gtest/gtest.h>

#include "aria2/model/cases.h"

namespace kestrune::aria2::model_test {
namespace {

TEST(Aria2EventGid, ReadsNotificationParams) {
  check_cases<std::vector<Aria2EventGid>>({
      {R"([{"gid":"2089b05ecca3d829"}])", R"([{"gid":"2089b05ecca3d829"}])"},
      {R"([{"gid":"a"},{"gid":"b","extra":{"x":[1]}},["c"]])",
       R"([{"gid":"a"},{"gid":"b"},{"gid":"c"}])"},
      {"[]", "[]"},
      {"null", "ERR invalid type: null, expected a sequence"},
      {R"({"gid":"a"})", "ERR invalid type: map, expected a sequence"},
      {R"(["a"])", "ERR invalid type: string \"a\", expected struct Aria2EventGid"},
      {R"([{"gid":1}])", "ERR invalid type: integer `1`, expected a string"},
      {R"([{}])", "ERR missing field `gid`"},
      {R"([{"gid":"a","gid":"b"}])", "ERR duplicate field `gid`", R"([{"gid":"b"}])"},
      {R"([[]])", "ERR invalid length 0, expected struct Aria2EventGid with 1 element"},
      {R"([["a","b"]])", "ERR trailing characters",
       "ERR invalid length 2, expected fewer elements in array"},
  });
  auto gids = read_aria2_event_gid_json(R"([{"gid":"x"}])");
  ASSERT_TRUE(gids.has_value());
  EXPECT_EQ(gids->front().gid, "x");
}

}  // namespace
}  // namespace kestrune::aria2::model_test
