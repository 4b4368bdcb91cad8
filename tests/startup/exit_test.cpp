/*
 * Tests what closing a window and leaving the program do. CloseTest sends window and run events to
 * the handlers and reads the effect from the shell's recorded actions and events, the queues and
 * the log, with preferences choosing between asking the page, hiding the window and destroying it.
 * ExitSequenceTest swaps the exit steps for ones that record their names, so that order and time
 * bounds can be checked without a real engine.
 */
#include "startup/exit.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/sync.h"
#include "services/deep_link/queue.h"
#include "services/external_input/queue.h"
#include "services/frontend_action/queue.h"
#include "startup/setup.h"
#include "support/shell_fixture.h"

namespace kestrune {
namespace {

using nlohmann::json;
using testing::ShellAppTest;

class CloseTest : public ShellAppTest {
 protected:
  void SetUp() override {
    // The queues are drained after the start, so entries queued by startup do not reach the tests.
    start();
    (void)services::take_pending_deep_links(*app_->state<services::DeepLinkQueueState>());
    (void)services::take_pending_external_inputs(*app_->state<services::ExternalInputQueueState>());
    (void)services::take_pending_frontend_actions(
        *app_->state<services::FrontendActionQueueState>());
    log_.clear();
  }
  // True means the handler dealt with the close itself; false lets the window close normally.
  bool close(const std::string& label) {
    return handle_main_window_event(*app_, {label, WindowEvent::Kind::CloseRequested});
  }
  // Matches whole entries, which hold the action and the window label, as in "hide main".
  std::size_t count(const std::string& action) {
    auto a = shell_->actions();
    return static_cast<std::size_t>(std::count(a.begin(), a.end(), action));
  }
};

TEST_F(CloseTest, AnotherWindowClosesNormally) {
  EXPECT_FALSE(close("settings"));
  EXPECT_FALSE(handle_main_window_event(*app_, {"settings", WindowEvent::Kind::Destroyed}));
  EXPECT_EQ(log_.messages("window:"),
            (std::vector<std::string>{"window:close-requested label=settings",
                                      "window:destroyed label=settings"}));
}

// No preference is written here, so this also pins the default, which the log shows as false.
TEST_F(CloseTest, WithoutMinimizeToTrayThePageIsAskedOnce) {
  EXPECT_TRUE(close("main"));
  auto events = shell_->events_named("show-exit-dialog");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_EQ(count("hide main"), 0u);
  EXPECT_TRUE(log_.contains("window:prefs minimizeToTrayOnClose=false"));
  EXPECT_TRUE(log_.contains("window:show-exit-dialog label=main"));
}

// The second close hides the window again but must not end the cold start again: two hides, one
// log line.
TEST_F(CloseTest, MinimizeToTrayHidesAndEndsTheColdStartOnce) {
  write_preferences({{"minimizeToTrayOnClose", true}});
  EXPECT_TRUE(close("main"));
  EXPECT_TRUE(close("main"));
  EXPECT_EQ(count("hide main"), 2u);
  EXPECT_TRUE(shell_->events_named("show-exit-dialog").empty());
  EXPECT_EQ(log_.count("lifecycle: cold-start phase ended"), 1u);
  EXPECT_FALSE(app_->state<LaunchPhaseState>()->cold_start.load());
  EXPECT_TRUE(app_->state<services::DeepLinkQueueState>()->lock()->frontend_ready);
}

TEST_F(CloseTest, LightweightModeSavesStateThenDestroysAndUnreadiesTheQueues) {
  write_preferences({{"minimizeToTrayOnClose", true}, {"lightweightMode", true}});
  EXPECT_TRUE(close("main"));
  auto actions = shell_->actions();
  auto save = std::find(actions.begin(), actions.end(), "save_state");
  auto destroy = std::find(actions.begin(), actions.end(), "destroy main");
  // Both must be found before they are compared: a missing "destroy main" would be the end
  // iterator, and any found save would pass as earlier.
  ASSERT_NE(save, actions.end());
  ASSERT_NE(destroy, actions.end());
  EXPECT_LT(save, destroy);
  EXPECT_FALSE(shell_->window_exists("main"));
  // With its window destroyed the page can take nothing, so all three queues must hold their
  // entries for the next one.
  EXPECT_FALSE(app_->state<services::DeepLinkQueueState>()->lock()->frontend_ready);
  EXPECT_FALSE(app_->state<services::ExternalInputQueueState>()->lock()->frontend_ready);
  EXPECT_FALSE(app_->state<services::FrontendActionQueueState>()->lock()->frontend_ready);
  EXPECT_TRUE(log_.contains("tray:lightweight-destroy label=main"));
}

TEST_F(CloseTest, ExitRequestsWithoutACodeFollowMinimizeToTray) {
  struct Row {
    std::optional<int> code;
    bool to_tray;
    bool refused;
    std::string logged;
  };
  // Only a request without a code, with minimize to tray on, is refused; code 0 passes with the
  // same preference, since a given code counts even when it is zero.
  const Row rows[] = {
      {std::nullopt, false, false, "app:exit-requested code=None"},
      {std::nullopt, true, true, "app:exit-requested code=None"},
      {0, true, false, "app:exit-requested code=Some(0)"},
      {3, false, false, "app:exit-requested code=Some(3)"},
  };
  const auto steps = ExitSteps::program_defaults();
  for (const auto& [code, to_tray, refused, logged] : rows) {
    SCOPED_TRACE(logged);
    write_preferences({{"minimizeToTrayOnClose", to_tray}});
    // Without this, the second row would find the first row's identical line, and the third would
    // still see the second's exit-prevented line.
    log_.clear();
    EXPECT_EQ(handle_run_event(*app_, {RunEvent::Kind::ExitRequested, code}, steps), refused);
    EXPECT_TRUE(log_.contains(logged));
    EXPECT_EQ(log_.contains("app:exit-prevented reason=minimize-to-tray"), refused);
  }
}

class ExitSequenceTest : public ShellAppTest {
 protected:
  void SetUp() override { start(); }
  // Steps that record their order; `hang` makes a step wait until cancelled.
  ExitSteps recording_steps(bool hang_engine, bool hang_http) {
    ExitSteps s;
    // The name is recorded before the wait, so a step that hangs still shows up in the order. The
    // hour is far beyond the bounds below, so such a step ends only by being cancelled.
    s.engine_stop = [this, hang_engine](App&, bool clear) -> awaitable<void> {
      record(clear ? "engine clear" : "engine");
      if (hang_engine) co_await sleep_for(std::chrono::hours(1));
    };
    s.force_kill_engine = [this](App&) { record("kill"); };
    s.stop_http_api = [this, hang_http](App&) -> awaitable<void> {
      record("http");
      if (hang_http) co_await sleep_for(std::chrono::hours(1));
    };
    s.remove_upnp_mappings = [this](App&) -> awaitable<void> {
      record("upnp");
      co_return;
    };
    // The engine gets what the other two bounds leave of the whole: 600 - 100 - 100 = 400 ms, the
    // bound_ms that the hung engine test expects in the log.
    s.overall_bound = std::chrono::milliseconds(600);
    s.http_api_bound = std::chrono::milliseconds(100);
    s.upnp_bound = std::chrono::milliseconds(100);
    return s;
  }
  // Steps run as coroutines on the runtime, so the list is guarded here and copied out under the
  // same lock in order().
  void record(std::string what) {
    std::lock_guard lk(mutex_);
    order_.push_back(std::move(what));
  }
  std::vector<std::string> order() {
    std::lock_guard lk(mutex_);
    return order_;
  }
  std::mutex mutex_;
  std::vector<std::string> order_;
};

TEST_F(ExitSequenceTest, RunsTheStepsInTurn) {
  // This preference reaches the engine step as its clear flag, hence "engine clear" below; "kill"
  // is absent because the engine stops in time.
  write_preferences({{"clearCompletedOnExit", true}});
  const auto steps = recording_steps(false, false);
  handle_run_event(*app_, {RunEvent::Kind::Exit, std::nullopt}, steps);
  EXPECT_EQ(order(), (std::vector<std::string>{"engine clear", "http", "upnp"}));
  EXPECT_EQ(log_.messages("app:exit"),
            (std::vector<std::string>{"app:exit — stopping engine and runtime services"}));
  EXPECT_TRUE(log_.contains("http_api: stopped"));
}

TEST_F(ExitSequenceTest, AHungEngineIsKilledAndTheExitStaysWithinItsBound) {
  const auto steps = recording_steps(true, true);
  const auto started = std::chrono::steady_clock::now();
  run_exit_sequence(*app_, steps);
  const auto took = std::chrono::steady_clock::now() - started;
  // Neither hang holds up what follows: the engine is killed after 400 ms, HTTP is given up after
  // 100 ms, and the mappings are still removed. The 1500 ms limit leaves slack over the 600 ms
  // bound for a slow machine.
  EXPECT_EQ(order(), (std::vector<std::string>{"engine", "kill", "http", "upnp"}));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_TRUE(log_.contains("http_api: stopped"));
  EXPECT_TRUE(log_.contains("app:exit-engine-stop-timeout bound_ms=400 — killing engine"));
}

}  // namespace
}  // namespace kestrune
