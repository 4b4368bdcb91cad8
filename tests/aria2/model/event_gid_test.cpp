/*
 * Reads the task list of a notification from text and from parsed values: each entry may be an
 * object or an array, extra members are dropped, and a missing or non-string gid fails the whole
 * list.
 */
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
      {R"([{"gid":1}])", "ERR invalid type: integer `1`, expected a string"},
      {R"([{}])", "ERR missing field `gid`"},
  });
  auto gids = read_aria2_event_gid_json(R"([{"gid":"x"}])");
  ASSERT_TRUE(gids.has_value());
  EXPECT_EQ(gids->front().gid, "x");
}

}  // namespace
}  // namespace kestrune::aria2::model_test
