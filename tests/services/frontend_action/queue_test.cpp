/*
 * Checks how an action reaches the page. dispatch_frontend_action stores actions until the page
 * first takes them; take_pending_frontend_actions hands them over, empties the queue and lets
 * later ones go out directly as events. Marking the page unready brings the queuing back, and a
 * failed emit also leaves the action in the queue.
 */
#include "services/frontend_action/queue.h"

#include <gtest/gtest.h>

#include "support/shell_fixture.h"

namespace kestrune::services {
namespace {

using nlohmann::json;
using testing::ShellAppTest;

class FrontendActionTest : public ShellAppTest {
 protected:
  void SetUp() override { start(); }
  FrontendActionQueueState& queue() { return *app_->state<FrontendActionQueueState>(); }
};

TEST_F(FrontendActionTest, QueuedBeforeThePageLoadsThenSentDirectly) {
  dispatch_frontend_action(*app_, FrontendAction::NewTask, "tray-new-task");
  settle();
  EXPECT_TRUE(log_.contains("frontend_action:queued source=tray-new-task pending=1"));
  EXPECT_TRUE(shell_->events_named("tray-menu-action").empty());
  auto actions = shell_->actions();
  // The window is shown even though the action itself is still waiting.
  EXPECT_NE(std::find(actions.begin(), actions.end(), "show main"), actions.end());

  EXPECT_EQ(take_pending_frontend_actions(queue()),
            json::array({{{"channel", "tray-menu-action"}, {"action", "new-task"}}}));
  EXPECT_EQ(take_pending_frontend_actions(queue()), json::array());

  dispatch_frontend_action(*app_, FrontendAction::NewTask, "tray-new-task");
  settle();
  auto events = shell_->events_named("tray-menu-action");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "main");
  // The event carries only the action's name, since its channel is the event name; a queued entry
  // has to hold both.
  EXPECT_EQ(events[0].payload, "new-task");
}

TEST_F(FrontendActionTest, AfterALightweightDestroyActionsAreQueued) {
  (void)take_pending_frontend_actions(queue());
  // Takes back the readiness gained by the take above.
  mark_frontend_actions_unready(*app_);
  dispatch_frontend_action(*app_, FrontendAction::ShowDownloads, "http-api");
  settle();
  EXPECT_TRUE(shell_->events_named("tray-menu-action").empty());
  EXPECT_EQ(take_pending_frontend_actions(queue()),
            json::array({{{"channel", "tray-menu-action"}, {"action", "show-downloads"}}}));
}

TEST_F(FrontendActionTest, AFailedEmitKeepsTheAction) {
  (void)take_pending_frontend_actions(queue());
  shell_->fail_emits(true);
  dispatch_frontend_action(*app_, FrontendAction::NewTask, "tray-new-task");
  settle();
  EXPECT_TRUE(
      log_.contains("frontend_action:emit-failed source=tray-new-task "
                    "channel=tray-menu-action action=new-task error=IO error: emit failed"));
  // The failed action is there for the next take, once and not twice.
  EXPECT_EQ(take_pending_frontend_actions(queue()).size(), 1u);
}

}  // namespace
}  // namespace kestrune::services
