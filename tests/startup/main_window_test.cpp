/*
 * Checks what schedule_main_window_activation does to the main window, whether it is present or
 * has to be rebuilt first. The fixture starts the app with every queue already taken by the page;
 * a test then schedules an activation, lets it settle, and reads the shell's recorded actions and
 * the log. The ready flags of the three queues show whether the page is still the old one.
 */
#include "startup/main_window.h"

#include <gtest/gtest.h>

#include "services/deep_link/queue.h"
#include "services/external_input/queue.h"
#include "services/frontend_action/queue.h"
#include "support/shell_fixture.h"

namespace kestrune {
namespace {

using testing::ShellAppTest;

// Actions and log lines are the evidence in these tests, so the fixture clears the log after its
// own setup; the actions are not cleared and have to be compared by count or from the end.
class ActivationTest : public ShellAppTest {
 protected:
  void SetUp() override {
    start();
    // Every queue ready, as after the page's first takes.
    (void)services::take_pending_deep_links(*app_->state<services::DeepLinkQueueState>());
    (void)services::take_pending_external_inputs(*app_->state<services::ExternalInputQueueState>());
    (void)services::take_pending_frontend_actions(
        *app_->state<services::FrontendActionQueueState>());
    // With this preference on, a rebuilt window is expected to get a "restore_state main" action.
    write_preferences({{"keepWindowState", true}});
    log_.clear();
  }
  std::vector<std::string> window_actions() {
    std::vector<std::string> out;
    for (auto& a : shell_->actions()) {
      // Actions are recorded as a verb followed by the window label, so the suffix picks those of
      // the main window.
      if (a.ends_with(" main")) out.push_back(a);
    }
    return out;
  }
  // True as soon as one queue is ready. Expecting false therefore checks all three, while
  // expecting true proves only that not all were reset.
  bool queues_ready() {
    return app_->state<services::DeepLinkQueueState>()->lock()->frontend_ready ||
           app_->state<services::ExternalInputQueueState>()->lock()->frontend_ready ||
           app_->state<services::FrontendActionQueueState>()->lock()->frontend_ready;
  }
};

TEST_F(ActivationTest, APresentWindowIsUnminimisedShownAndFocusedInOrder) {
  // Starting the app may already have recorded window actions, so only the three added after this
  // point are counted.
  const auto before = window_actions().size();
  schedule_main_window_activation(*app_, "tray-activate", true);
  settle();
  auto actions = window_actions();
  ASSERT_EQ(actions.size(), before + 3);
  EXPECT_EQ(std::vector<std::string>(actions.end() - 3, actions.end()),
            (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
  EXPECT_EQ(log_.messages("window:activate"),
            (std::vector<std::string>{"window:activate-start source=tray-activate",
                                      "window:activate-done source=tray-activate"}));
  EXPECT_TRUE(queues_ready());
}

TEST_F(ActivationTest, AMissingWindowIsRebuiltRestoredAndShown) {
  shell_->set_window_present("main", false);
  schedule_main_window_activation(*app_, "tray-menu-show", true);
  settle();
  auto actions = window_actions();
  // Must stop the test when it fails, since end() - 5 would otherwise point before the start of
  // the vector.
  ASSERT_GE(actions.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(actions.end() - 5, actions.end()),
            (std::vector<std::string>{"create main", "restore_state main", "unminimize main",
                                      "show main", "focus main"}));
  EXPECT_TRUE(log_.contains("tray:window-not-found label=main — recreating"));
  EXPECT_TRUE(log_.contains("tray:window-recreated label=main"));
  // The new window loads a new page that has not taken anything yet. Items must wait in the queues
  // until it does, so no flag may stay set.
  EXPECT_FALSE(queues_ready());
}

TEST_F(ActivationTest, ASilentActivationOnlyMakesSureTheWindowExists) {
  const auto before = window_actions().size();
  schedule_main_window_activation(*app_, "http-api", false);
  settle();
  // The window exists and false was passed, so there is nothing to do: no action and no "window:"
  // line.
  EXPECT_EQ(window_actions().size(), before);
  EXPECT_TRUE(log_.messages("window:").empty());

  shell_->set_window_present("main", false);
  schedule_main_window_activation(*app_, "http-api", false);
  settle();
  auto actions = window_actions();
  // The window is created and its state restored, but not shown or focused.
  EXPECT_EQ(std::vector<std::string>(actions.end() - 2, actions.end()),
            (std::vector<std::string>{"create main", "restore_state main"}));
}

TEST_F(ActivationTest, TwoActivationsOfAMissingWindowRebuildItOnce) {
  shell_->set_window_present("main", false);
  schedule_main_window_activation(*app_, "a", true);
  schedule_main_window_activation(*app_, "b", true);
  settle();
  auto actions = shell_->actions();
  // The second activation must find the window that the first one rebuilt. Both still bring it to
  // the front, which gives one create and two focus actions.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "create main"), 1);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "focus main"), 2);
}

}  // namespace
}  // namespace kestrune
