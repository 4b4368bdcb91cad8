// Power-off after downloads with an injected runner (nothing is ever powered
// off) on a stepped clock: the countdown, a cancel, a request after a cancel,
// a failing runner, and the two commands.

#include "services/power/shutdown.h"

#include <gtest/gtest.h>

#include <atomic>

#include "commands/dispatcher.h"
#include "support/captured_log.h"
#include "support/command_calls.h"
#include "support/eventually.h"
#include "support/fixtures.h"
#include "support/manual_clock.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
namespace power = services::power;

class ShutdownTest : public AppTest {
 protected:
  ShutdownTest() {
    app_->emplace<ClockState>(ClockState{clock_});
    app_->emplace<std::shared_ptr<power::ShutdownCancelState>>(cancel_);
    app_->emplace<power::PowerOffRunner>(power::PowerOffRunner{[this]() -> Result<void> {
      ++runs_;
      if (fail_) return fail(AppError::io("No such file or directory"));
      return {};
    }});
    commands::register_all_commands(table_);
  }
  ~ShutdownTest() override { runtime_->shutdown(); }

  std::uint64_t request() {
    const auto generation = power::begin_power_off_request(*cancel_);
    power::spawn_shutdown_countdown(*app_, generation);
    return generation;
  }
  void finish_countdowns(std::size_t waiting) {
    ASSERT_TRUE(clock_->wait_for_sleepers(waiting));
    clock_->advance(70s);
    EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 0; }, 10s));
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<power::ShutdownCancelState> cancel_ =
      std::make_shared<power::ShutdownCancelState>();
  std::atomic<int> runs_{0};
  std::atomic<bool> fail_{false};
  commands::CommandTable table_;
};

TEST_F(ShutdownTest, TheCountdownPowersOffAfterSeventySeconds) {
  CapturedLog log;
  request();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(69s);
  EXPECT_EQ(runs_, 0);
  clock_->advance(1s);
  EXPECT_TRUE(eventually([&] { return runs_ == 1; }, 10s));
  EXPECT_TRUE(log.contains("power: lightweight fallback — executing shutdown"));
}

TEST_F(ShutdownTest, ACancelHoldsEvenWhenALaterRequestClearsTheFlag) {
  CapturedLog log;
  request();
  auto cancelled = call_command(*app_, table_, "cancel_shutdown", nlohmann::json::object());
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_TRUE(cancel_->cancelled.load());
  // A second request while the first countdown still waits.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(30s);
  request();
  EXPECT_FALSE(cancel_->cancelled.load());
  ASSERT_TRUE(clock_->wait_for_sleepers(2));
  clock_->advance(40s);  // the first countdown ends: cancelled
  EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 1; }, 10s));
  EXPECT_EQ(runs_, 0);
  // Once by the command, once by the countdown.
  EXPECT_TRUE(eventually([&] { return log.count("power: shutdown cancelled by user") == 2; }, 10s));
  clock_->advance(30s);  // the second one powers off, once
  EXPECT_TRUE(eventually([&] { return runs_ == 1; }, 10s));
}

TEST_F(ShutdownTest, AFailedPowerOffIsReportedAsAFailure) {
  fail_ = true;
  CapturedLog log;
  request();
  finish_countdowns(1);
  EXPECT_TRUE(eventually(
      [&] { return log.contains("power: shutdown failed: IO error: No such file or directory"); },
      10s));

  auto reply = call_command(*app_, table_, "system_shutdown", nlohmann::json::object());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), nlohmann::json({{"Io", "No such file or directory"}}));
  EXPECT_TRUE(log.contains("power: initiating system shutdown"));
  fail_ = false;
  auto ok = call_command(*app_, table_, "system_shutdown", nlohmann::json::object());
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->is_null());
}

}  // namespace
}  // namespace kestrune::testing
