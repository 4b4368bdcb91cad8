/*
 * Checks whether a local moment falls in a daily period, given as two texts and a weekday mask,
 * with one table row per case.
 */
#include "services/speed/schedule.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::services::speed {
namespace {

constexpr int kMon = 0, kTue = 1, kSun = 6;

TEST(SpeedScheduleTest, PeriodTable) {
  struct Row {
    std::string from, to;
    std::uint8_t mask;
    LocalMoment now;
    bool expected;
  };
  // Bit n of the mask admits weekday n: 1 is Monday alone, 1u << 6 Sunday alone, and 0 sets no
  // limit. A period whose start is later than its end runs over midnight, so 22:00-06:00 holds
  // 23:30 and 05:59 but not 06:00. Equal times and unreadable ones match nothing.
  const Row rows[] = {
      {"22:00", "06:00", 0, {kMon, 23, 30}, true},     {"22:00", "06:00", 0, {kMon, 5, 59}, true},
      {"22:00", "06:00", 0, {kMon, 6, 0}, false},      {"22:00", "06:00", 0, {kMon, 21, 59}, false},
      {"08:00", "08:00", 0, {kMon, 8, 0}, false},      {"00:00", "06:00", 1, {kMon, 3, 0}, true},
      {"00:00", "06:00", 1, {kTue, 3, 0}, false},      {"22:00", "06:00", 1, {kMon, 23, 0}, true},
      {"22:00", "06:00", 1, {kTue, 1, 0}, false},  // the day test uses the present day
      {"00:00", "06:00", 1u << 6, {kSun, 0, 0}, true}, {"25:00", "06:00", 0, {kMon, 3, 0}, false},
      {"soon", "06:00", 0, {kMon, 3, 0}, false},       {"00:00", "6:0x", 0, {kMon, 3, 0}, false},
      {"00:00", "23:59", 0, {kMon, 23, 59}, false},  // end is exclusive
  };
  for (const auto& [from, to, mask, now, expected] : rows) {
    SCOPED_TRACE(from + "-" + to + " mask " + std::to_string(mask) + " day " +
                 std::to_string(now.weekday) + " " + std::to_string(now.hour) + ":" +
                 std::to_string(now.minute));
    EXPECT_EQ(in_speed_schedule_at(from, to, mask, now), expected);
  }
}

}  // namespace
}  // namespace kestrune::services::speed
