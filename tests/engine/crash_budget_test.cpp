// The crash budget of the automatic restarts: five crashes of a running engine
// within five minutes end them; older crashes fall out of the window.

#include <gtest/gtest.h>

#include <chrono>

#include "engine/supervisor.h"

namespace kestrune::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CrashBudgetTest, TheFifthCrashWithinFiveMinutesSpendsTheBudget) {
  EngineRecoveryState state;
  const auto t0 = Clock::time_point{} + 1h;
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(state.record_crash(t0 + i * 1min)) << i;
  }
  EXPECT_TRUE(state.record_crash(t0 + 4min + 59s));
}

TEST(CrashBudgetTest, CrashesOlderThanTheWindowDoNotCount) {
  EngineRecoveryState state;
  const auto t0 = Clock::time_point{} + 1h;
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(state.record_crash(t0 + i * 1min));
  // The first crash is exactly five minutes old: out of the window.
  EXPECT_FALSE(state.record_crash(t0 + 5min));
  EXPECT_TRUE(state.record_crash(t0 + 5min + 1s));
}

TEST(CrashBudgetTest, AFreshStartForgetsTheCrashes) {
  EngineRecoveryState state;
  const auto t0 = Clock::time_point{} + 1h;
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(state.record_crash(t0 + i * 1s));
  state.reset_crashes();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(state.record_crash(t0 + 10s + i * 1s)) << i;
}

}  // namespace
}  // namespace kestrune::engine
