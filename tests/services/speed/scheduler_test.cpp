// The speed scheduler: its decisions over a day, and its loop on a stepped
// clock sending the engine's two global limits only when the state changes.

#include "services/speed/scheduler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "services/config/runtime_config.h"
#include "services/runtime_fixture.h"
#include "support/captured_log.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using services::speed::LocalMoment;
using services::speed::ScheduleState;
using services::speed::SpeedTransition;

// Both switches are on, since either one being off makes the scheduler idle. Days of 0 admit every
// weekday.
config::RuntimeConfig schedule(std::string from, std::string to, std::uint8_t days = 0) {
  config::RuntimeConfig c;
  c.speed_limit_enabled = true;
  c.speed_schedule_enabled = true;
  c.speed_schedule_from = std::move(from);
  c.speed_schedule_to = std::move(to);
  c.speed_schedule_days = days;
  c.max_overall_download_limit = "1M";
  c.max_overall_upload_limit = "512K";
  return c;
}

// The state a fresh scheduler reaches for a configuration at a moment.
ScheduleState decide(const config::RuntimeConfig& c, LocalMoment now) {
  // The call updates `state` in place, and that is all the table needs, so the transition it
  // returns is dropped.
  ScheduleState state = ScheduleState::Idle;
  (void)services::speed::decide_speed_transition(c, now, state);
  return state;
}

TEST(SpeedScheduleDecision, PeriodsWeekdaysAndBadTimes) {
  struct Case {
    const char* name;
    config::RuntimeConfig config;
    LocalMoment now;
    ScheduleState expected;
  };
  // Moments are weekday, hour, minute. The weekday test uses the present day, so a Monday-only
  // 22:00-06:00 period covers Monday 23:00 but not Tuesday 01:00. Times that can't be read count
  // as out of the period, not as idle.
  const Case cases[] = {
      {"overnight 23:30", schedule("22:00", "06:00"), {2, 23, 30}, ScheduleState::InPeriod},
      {"overnight 05:59", schedule("22:00", "06:00"), {2, 5, 59}, ScheduleState::InPeriod},
      {"overnight 06:00", schedule("22:00", "06:00"), {2, 6, 0}, ScheduleState::OutOfPeriod},
      {"overnight 21:59", schedule("22:00", "06:00"), {2, 21, 59}, ScheduleState::OutOfPeriod},
      {"empty period", schedule("08:00", "08:00"), {2, 8, 0}, ScheduleState::OutOfPeriod},
      {"monday only, monday", schedule("00:00", "06:00", 1), {0, 3, 0}, ScheduleState::InPeriod},
      {"monday only, tuesday",
       schedule("00:00", "06:00", 1),
       {1, 3, 0},
       ScheduleState::OutOfPeriod},
      {"overnight monday 23:00",
       schedule("22:00", "06:00", 1),
       {0, 23, 0},
       ScheduleState::InPeriod},
      {"overnight tuesday 01:00",
       schedule("22:00", "06:00", 1),
       {1, 1, 0},
       ScheduleState::OutOfPeriod},
      {"25:00", schedule("25:00", "06:00"), {2, 1, 0}, ScheduleState::OutOfPeriod},
      {"not a time", schedule("soon", "06:00"), {2, 1, 0}, ScheduleState::OutOfPeriod},
  };
  for (const auto& [name, config, now, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(decide(config, now), expected);
  }
  // 03:00 is inside this period, so only the switch can explain the Idle result.
  auto off = schedule("00:00", "06:00");
  off.speed_schedule_enabled = false;
  EXPECT_EQ(decide(off, {0, 3, 0}), ScheduleState::Idle);
}

// One `state` runs through all the calls, so their order matters: Idle to InPeriod at 03:00, no
// change at 04:00, OutOfPeriod at 06:00, then Idle.
TEST(SpeedScheduleDecision, OnlyAChangeOfStateGivesATransition) {
  CapturedLog log;
  ScheduleState state = ScheduleState::Idle;
  auto c = schedule("00:00", "06:00");
  auto first = services::speed::decide_speed_transition(c, {0, 3, 0}, state);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, SpeedTransition::Kind::Limits);
  EXPECT_EQ(first->download_limit, "1M");
  EXPECT_EQ(first->upload_limit, "512K");
  EXPECT_TRUE(log.contains("speed_scheduler: in period — dl=1M ul=512K"));
  // New limit values alone, still in period: nothing.
  c.max_overall_download_limit = "2M";
  EXPECT_FALSE(services::speed::decide_speed_transition(c, {0, 4, 0}, state).has_value());
  auto out = services::speed::decide_speed_transition(c, {0, 6, 0}, state);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->kind, SpeedTransition::Kind::Unlimited);
  EXPECT_TRUE(log.contains("speed_scheduler: out of period — unlimited"));
  c.speed_schedule_enabled = false;
  auto idle = services::speed::decide_speed_transition(c, {0, 7, 0}, state);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->kind, SpeedTransition::Kind::Idle);
  EXPECT_TRUE(log.contains("speed_scheduler: idle — schedule or speed limit disabled"));
}

class SpeedSchedulerTest : public RuntimeServiceTest {
 protected:
  // The schedule is read in local time. With the zone fixed to UTC, the clock's 05:00 is also
  // 05:00 for the scheduler on any machine.
  SpeedSchedulerTest() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 2024-01-01 was a Monday.
    clock_->set_system_time(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} + 5h);
    engine_.on("aria2.changeGlobalOption", ScriptedReply::result("OK"));
  }
  // This runs before the base destructor shuts the runtime down, so the scheduler is told to stop
  // first. stop_ is empty if the test ended before the spawn.
  ~SpeedSchedulerTest() override {
    if (stop_) stop_->set(true);
  }
  std::vector<json> sent() {
    std::vector<json> out;
    for (const auto& r : engine_.requests_for("aria2.changeGlobalOption")) {
      // The options object is the last parameter, whether or not a token comes before it.
      out.push_back(r.params.back());
    }
    return out;
  }
  std::optional<StopSender> stop_;
};

TEST_F(SpeedSchedulerTest, SendsLimitsInThePeriodAndLiftsThemAtItsEnd) {
  set_config({{"speedLimitEnabled", true},
              {"speedScheduleEnabled", true},
              {"speedScheduleFrom", "04:00"},
              {"speedScheduleTo", "06:00"},
              {"maxOverallDownloadLimit", "1M"},
              {"maxOverallUploadLimit", "512K"}});
  CapturedLog log;
  stop_ = services::speed::spawn_speed_scheduler(*app_, tasks_);
  // Once the scheduler sleeps, its first pass is over and its request recorded, so the count below
  // is settled. The later waits do the same after each move of the clock.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0],
            json({{"max-overall-download-limit", "1M"}, {"max-overall-upload-limit", "512K"}}));

  step(60s);  // 05:01, still inside
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(sent().size(), 1u);
  // 05:01 plus 59 minutes is exactly 06:00, which is already outside because the end is exclusive.
  // The one long jump stands for many periods but wakes the loop once.
  clock_->advance(59min);  // 06:00
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1],
            json({{"max-overall-download-limit", "0"}, {"max-overall-upload-limit", "0"}}));
  EXPECT_EQ(clock_->requested().back(), 60s);

  // The schedule alone switched off: idle sends "0" and "0" again.
  set_config({{"speedLimitEnabled", true}});
  // The limits are already "0", but going from out of period to idle is a change of state, and
  // each change sends a call.
  step(60s);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_TRUE(log.contains("speed_scheduler: idle — schedule or speed limit disabled"));

  stop_->set(true);
  // The stop wakes the loop without the clock moving. The line is written from the scheduler's own
  // task, so the test has to wait for it.
  EXPECT_TRUE(eventually([&] { return log.contains("speed_scheduler: stopped"); }, 10s));
}

TEST_F(SpeedSchedulerTest, ARefusedTransitionIsLoggedOnceAndNotRetried) {
  // This replaces the "OK" reply from the constructor before the scheduler sends anything.
  engine_.on("aria2.changeGlobalOption", ScriptedReply::error(1, "bad limit"));
  set_config({{"speedLimitEnabled", true},
              {"speedScheduleEnabled", true},
              {"speedScheduleFrom", "04:00"},
              {"speedScheduleTo", "06:00"},
              {"maxOverallDownloadLimit", "abc"}});
  CapturedLog log;
  stop_ = services::speed::spawn_speed_scheduler(*app_, tasks_);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // The refused call still moved the state to in period. At 05:01 and 05:02 the decision is the
  // same, so nothing is sent again.
  step(60s);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  step(60s);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // Three passes have run by now, but only the first sent a request, and the single log line below
  // matches it.
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(log.messages("speed_scheduler: transition failed: ").size(), 1u);
}

}  // namespace
}  // namespace kestrune::testing
