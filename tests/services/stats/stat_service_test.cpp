// The statistics service on a stepped clock against the scripted engine: the
// poll period, the stat:update payload, the recovery request after five
// failures, the tray title and the stop.

#include "services/stats/stat_service.h"

#include <gtest/gtest.h>

#include "services/runtime_fixture.h"
#include "services/slots.h"
#include "services/tasks/task_fixture.h"
#include "support/captured_log.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using services::stats::format_speed_short;
using services::stats::parse_stat_number;
using services::stats::tray_speed_title;

// Steps the statistics service through its sleeps and compares what it emits with scripted engine
// replies. The helpers for speeds, titles, numbers and periods are checked first without a running
// service; the fixture then spawns the service, lets one sleep run out per poll, and reads events,
// recovery requests and the tray title. A reply must be scripted before the poll that is to read
// it, because the service sleeps first and asks the engine afterwards. The service's sink writes
// the title and the test body reads it, so both go through one mutex.
json global_stat(std::string active, std::string down = "0", std::string up = "0") {
  return {{"downloadSpeed", down}, {"uploadSpeed", up}, {"numActive", active},
          {"numWaiting", "2"},     {"numStopped", "3"}, {"numStoppedTotal", "4"}};
}

TEST(StatFormatting, ShortSpeedsFollowPowersOf1024WithTiesToEven) {
  // 1536 is 1.5K and 2560 is 2.5K; both ties go to the even 2. The unit is chosen before rounding,
  // so 1048575 stays in K and reads 1024K, while one byte more reads 1.0M.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0B"},           {1023, "1023B"},   {1024, "1K"},
      {1536, "2K"},        {2560, "2K"},      {1048575, "1024K"},
      {1048576, "1.0M"},   {1572864, "1.5M"}, {1073741824, "1.0G"},
      {1610612736, "1.5G"}};
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(format_speed_short(value), text);
  }
}

// The arguments are the switch, the download speed and the upload speed. Upload appears only when
// download is zero: 512 down wins over 2048 up.
TEST(StatFormatting, TrayTitleShowsOneDirectionAndDownloadWins) {
  EXPECT_EQ(tray_speed_title(true, 0, 2048), "↑2K");
  EXPECT_EQ(tray_speed_title(true, 512, 2048), "↓512B");
  EXPECT_EQ(tray_speed_title(true, 0, 0), "");
  EXPECT_EQ(tray_speed_title(false, 5000, 5000), "");
}

TEST(StatFormatting, StatNumbersReadOnlyPlainUnsignedDecimals) {
  // A leading plus is accepted, a minus or a trailing space is not. 2^64-1 is the largest value
  // read; one more gives 0 rather than wrapping or sticking at the maximum.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"0", 0},
      {"1", 1},
      {"+3", 3},
      {"abc", 0},
      {"-1", 0},
      {"", 0},
      {"+", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"1 ", 0}};
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_stat_number(text), value);
  }
}

TEST(StatFormatting, TheFiftyFifthIdlePollReachesSixSeconds) {
  auto period = services::stats::kInitialPollPeriod;
  int polls = 0;
  // From 500ms to 6000ms in steps of 100ms is 5500 / 100 = 55 polls. Past the end the period stays
  // at 6000ms until activity brings it back to 500ms.
  while (period < services::stats::kMaxPollPeriod) {
    period = services::stats::next_poll_period(period, false);
    ++polls;
  }
  EXPECT_EQ(polls, 55);
  EXPECT_EQ(services::stats::next_poll_period(period, false), 6000ms);
  EXPECT_EQ(services::stats::next_poll_period(period, true), 500ms);
}

// The receiver is taken by value, so the coroutine frame holds its own copy while it is suspended.
awaitable<void> wait_finished(StopReceiver finished) {
  co_await finished.wait_stopped();
}

class StatServiceTest : public RuntimeServiceTest {
 protected:
  StatServiceTest() {
    // The sink captures this, so the service has to end before the title and its mutex are
    // destroyed. The destructor's stop() sees to that, as its body runs before the members go.
    app_->emplace<services::stats::TrayTitleSink>(
        services::stats::TrayTitleSink{[this](std::string title) {
          std::lock_guard lk(title_mutex_);
          title_ = std::move(title);
        }});
  }
  ~StatServiceTest() override { stop(); }

  void spawn() { handle_ = services::stats::spawn_stat_service(*app_, tasks_); }
  void stop() {
    if (handle_) {
      run(services::stop_stat_service(std::move(*handle_)));
      // Moving out of the optional leaves it engaged. Without the reset, the destructor would stop
      // a moved-from handle after a test had already called stop().
      handle_.reset();
    }
  }
  // One poll: wait for the service's sleep, let it run out, wait for the next.
  void poll(std::chrono::milliseconds period) {
    step(period);
    // The next sleep begins after the poll's work is done, so its effects can be checked once this
    // returns. A failed assertion here leaves poll() only; the calling test goes on.
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
  }
  std::string tray_title() {
    std::lock_guard lk(title_mutex_);
    return title_;
  }
  void set_tray_title(std::string title) {
    std::lock_guard lk(title_mutex_);
    title_ = std::move(title);
  }
  std::mutex title_mutex_;
  std::string title_;

  std::optional<services::StatServiceHandle> handle_;
};

TEST_F(StatServiceTest, IdlePollsSlowDownAndActivityResetsThePeriod) {
  engine_.on("aria2.getGlobalStat", ScriptedReply::result(global_stat("0", "10", "+7")));
  spawn();
  poll(500ms);
  poll(600ms);
  // The first two polls read an idle engine and lengthen the sleep to 600ms and then 700ms. The
  // third reads one active task, so the fourth sleep asked for is 500ms again.
  engine_.on("aria2.getGlobalStat", ScriptedReply::result(global_stat("1")));
  poll(700ms);
  const auto asked = clock_->requested();
  ASSERT_GE(asked.size(), 4u);
  EXPECT_EQ(asked[0], 500ms);
  EXPECT_EQ(asked[1], 600ms);
  EXPECT_EQ(asked[2], 700ms);
  EXPECT_EQ(asked[3], 500ms);

  const auto events = shell_->events_named("stat:update");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, json({{"downloadSpeed", 10},
                                     {"uploadSpeed", 7},
                                     {"numActive", 0},
                                     {"numWaiting", 2},
                                     {"numStopped", 3},
                                     {"numStoppedTotal", 4}}));
  // Comparing json treats signed and unsigned 10 as equal, so the number's type needs its own
  // check.
  EXPECT_TRUE(events[0].payload["downloadSpeed"].is_number_unsigned());
}

TEST_F(StatServiceTest, FiveFailedPollsAskForOneRecoveryPerStreak) {
  engine_.on("aria2.getGlobalStat", ScriptedReply::error(1, "engine is stuck"));
  spawn();
  auto period = 500ms;
  // A failed poll lengthens the period like an idle one, so the sleeps run from 500ms to 1000ms.
  // The fifth failure asks for recovery and the sixth adds no second request.
  for (int i = 1; i <= 6; ++i) {
    poll(period);
    period += 100ms;
    EXPECT_EQ(recoveries().size(), i >= 5 ? 1u : 0u) << "after failure " << i;
  }
  EXPECT_TRUE(shell_->events_named("stat:update").empty());
  ASSERT_EQ(recoveries().size(), 1u);
  EXPECT_NE(recoveries()[0].find("engine is stuck"), std::string::npos);

  // A good poll resets the count; five new failures ask again.
  engine_.on("aria2.getGlobalStat", ScriptedReply::result(global_stat("1")));
  // After six failures the period stands at 1100ms, which is the sleep this good poll ends.
  poll(period);
  engine_.on("aria2.getGlobalStat", ScriptedReply::error(1, "engine is stuck"));
  // The good poll saw an active task, so the new streak starts from 500ms.
  period = 500ms;
  for (int i = 1; i <= 5; ++i) {
    poll(period);
    period += 100ms;
  }
  EXPECT_EQ(recoveries().size(), 2u);
}

TEST_F(StatServiceTest, TheTrayTitleIsHandedOverOnlyWhenItChanges) {
  set_config({{"traySpeedometer", true}});
  engine_.on("aria2.getGlobalStat", ScriptedReply::result(global_stat("1", "1536")));
  CapturedLog log;
  spawn();
  poll(500ms);
  EXPECT_EQ(tray_title(), "↓2K");
  // Someone else changes the title: the same speeds do not set it again.
  set_tray_title("other");
  poll(500ms);
  // The service compares with the title it last handed over, not with what the tray shows now.
  EXPECT_EQ(tray_title(), "other");
  engine_.on("aria2.getGlobalStat", ScriptedReply::result(global_stat("0", "0", "0")));
  // The sleep is still 500ms because the poll before it saw an active task.
  poll(500ms);
  EXPECT_EQ(tray_title(), "");
}

// The engine's global figures lag: the title follows the running tasks, and
// is empty as soon as none runs however high the global speed still reads.
TEST_F(StatServiceTest, TheTrayTitleFollowsTheRunningTasksSpeeds) {
  set_config({{"traySpeedometer", true}});
  // The global figure reads 900000, but the two tasks add up to 300 + 212 = 512, and that is the
  // title expected.
  engine_.on("aria2.getGlobalStat", ScriptedReply::result(global_stat("2", "900000", "4096")));
  engine_.on("aria2.tellActive",
             ScriptedReply::result(
                 json::array({engine_task("00000000000000a1", "active", {{"downloadSpeed", "300"}}),
                              engine_task("00000000000000a2", "active",
                                          {{"downloadSpeed", "212"}, {"uploadSpeed", "9"}})})));
  spawn();
  poll(500ms);
  EXPECT_EQ(tray_title(), "↓512B");
  engine_.on("aria2.getGlobalStat", ScriptedReply::result(global_stat("0", "900000", "4096")));
  poll(500ms);
  EXPECT_EQ(tray_title(), "");
  // Two polls ran but the tasks were asked for once: with numActive at 0 the second poll skips the
  // call.
  EXPECT_EQ(engine_.requests_for("aria2.tellActive").size(), 1u) << "asked with nothing running";
}

TEST_F(StatServiceTest, AStopDuringTheSleepEndsTheService) {
  engine_.on("aria2.getGlobalStat", ScriptedReply::result(global_stat("0")));
  CapturedLog log;
  spawn();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  stop();
  EXPECT_EQ(log.count("stat_service: stopped"), 1u);
  // The service was stopped in its first sleep, which comes before its first request.
  EXPECT_EQ(engine_.requests_for("aria2.getGlobalStat").size(), 0u);
}

TEST_F(StatServiceTest, ADroppedHandleEndsTheServiceInsteadOfSpinning) {
  engine_.on("aria2.getGlobalStat", ScriptedReply::result(global_stat("0")));
  CapturedLog log;
  spawn();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // Copied out first, because resetting the handle destroys the receiver held in it.
  StopReceiver finished = handle_->finished;
  handle_.reset();
  run(wait_finished(finished));
  // The end may show as a value sent or as a closed channel; either one counts.
  EXPECT_TRUE(finished.closed() || finished.value());
  EXPECT_EQ(engine_.requests_for("aria2.getGlobalStat").size(), 0u);
}

}  // namespace
}  // namespace kestrune::testing
