// Power-off after downloads with an injected runner (nothing is ever powered
// off) on a stepped clock: the countdown, a cancel, a request after a cancel,
// a failing runner, and the two commands.

#include "services/power/shutdown.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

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

// The real runner. PATH names only the test's directory, so the stand-in
// systemctl there is all it can find, and nothing is ever powered off.
class PowerOffCommandTest : public SandboxTest {
 protected:
  PowerOffCommandTest() {
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    ::setenv("PATH", tmp_.path().c_str(), 1);
  }
  ~PowerOffCommandTest() override { ::setenv("PATH", old_path_.c_str(), 1); }

  void stand_in(const std::string& body) {
    const auto script = tmp_.path() / "systemctl";
    write_file(script, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
    ::chmod(script.c_str(), 0755);
  }
  std::string seen() const {
    std::ifstream in(tmp_.path() / "seen");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string old_path_ = "/usr/bin:/bin";
};

TEST_F(PowerOffCommandTest, RunsSystemctlPoweroffWithoutOurStdioAndReadsHowItEnded) {
  const std::string record =
      "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
      "printf '%s\\n%s\\n' \"$*\" \"$fds\" > '" +
      (tmp_.path() / "seen").string() + "'\n";
  stand_in(record + "exit 0\n");
  ASSERT_TRUE(power::run_systemctl_poweroff().has_value());
  EXPECT_EQ(seen(), "poweroff\n/dev/null\n/dev/null\n/dev/null\n");

  const std::pair<std::string, std::string> failures[] = {
      {"exit 3\n", "systemctl poweroff exited with status 3"},
      {"kill -9 $$\n", "systemctl poweroff ended abnormally"},
  };
  for (const auto& [body, text] : failures) {
    SCOPED_TRACE(body);
    stand_in(body);
    const auto result = power::run_systemctl_poweroff();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "IO error: " + text);
  }
  std::filesystem::remove(tmp_.path() / "systemctl");
  const auto missing = power::run_systemctl_poweroff();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "IO error: No such file or directory");
}

}  // namespace
}  // namespace kestrune::testing
