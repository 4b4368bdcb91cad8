/*
 * Checks how the aria2 global statistics record is read from JSON text and written back, both as
 * text and as a JSON tree. A table of inputs pins the accepted shapes and the exact error
 * messages, then one record goes through both writers. Its six numbers travel as strings and are
 * not parsed on the way.
 */
#include "aria2/model/global_stat.h"

#include <gtest/gtest.h>

#include "aria2/model/cases.h"

namespace kestrune::aria2::model_test {
namespace {

using Stat = std::optional<Aria2GlobalStat>;

TEST(Aria2GlobalStat, ReadsFromText) {
  // Unknown names, including the wrongly cased NumActive, are skipped. With uploadSpeed and
  // numStopped both absent, the error names uploadSpeed, the earlier one in declaration order.
  check_cases<Stat>({
      {R"({"downloadSpeed":"100","uploadSpeed":"2","numActive":"1","numWaiting":"0",)"
       R"("numStopped":"3","numStoppedTotal":"9","extra":[{"a":1}],"NumActive":"x"})",
       R"({"downloadSpeed":"100","uploadSpeed":"2","numActive":"1","numWaiting":"0",)"
       R"("numStopped":"3","numStoppedTotal":"9"})"},
      {R"({"downloadSpeed":"0","uploadSpeed":"0","numActive":3,"numWaiting":"0",)"
       R"("numStopped":"0","numStoppedTotal":"0"})",
       "ERR invalid type: integer `3`, expected a string"},
      {R"({"downloadSpeed":null})", "ERR invalid type: null, expected a string"},
      {R"({"downloadSpeed":"0","numActive":"0","numWaiting":"0","numStoppedTotal":"0"})",
       "ERR missing field `uploadSpeed`"},
      {R"(["a","b","c","d","e","f"])",
       R"({"downloadSpeed":"a","uploadSpeed":"b","numActive":"c","numWaiting":"d",)"
       R"("numStopped":"e","numStoppedTotal":"f"})"},
  });
}

TEST(Aria2GlobalStat, WritesDeclarationOrderAndValueKeyOrder) {
  auto stat = read_aria2_global_stat_json(
      R"({"numStoppedTotal":"x9","numStopped":"3","numWaiting":"0","numActive":"1",)"
      R"("uploadSpeed":"2","downloadSpeed":"-1"})");
  ASSERT_TRUE(stat.has_value() && stat->has_value());
  std::string text;
  write_aria2_global_stat_json(text, **stat);
  EXPECT_EQ(text, R"({"downloadSpeed":"-1","uploadSpeed":"2","numActive":"1","numWaiting":"0",)"
                  R"("numStopped":"3","numStoppedTotal":"x9"})");
  // nlohmann::json sorts object keys, so numActive moves ahead of uploadSpeed here.
  EXPECT_EQ(aria2_global_stat_to_value(**stat).dump(),
            R"({"downloadSpeed":"-1","numActive":"1","numStopped":"3","numStoppedTotal":"x9",)"
            R"("numWaiting":"0","uploadSpeed":"2"})");
}

}  // namespace
}  // namespace kestrune::aria2::model_test
