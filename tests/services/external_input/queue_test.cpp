/*
 * Checks whether an external input waits in the queue or goes straight to the page as an event.
 * The first take_pending_external_inputs empties the queue and also marks the page as ready, which
 * is why two tests begin with a take whose result is dropped. Direct sending needs the main window
 * as well. Each test calls settle() after routing and before it looks at the outcome.
 */
#include "services/external_input/queue.h"

#include <gtest/gtest.h>

#include "support/shell_fixture.h"

namespace kestrune::services {
namespace {

using downloads::AddRequest;
using nlohmann::json;
using testing::ShellAppTest;

class ExternalInputRouteTest : public ShellAppTest {
 protected:
  void SetUp() override { start(); }
  ExternalInputQueueState& queue() { return *app_->state<ExternalInputQueueState>(); }
  static AddRequest request(std::string id) {
    AddRequest r;
    r.id = std::move(id);
    r.url = "https://e.org/file";
    return r;
  }
};

TEST_F(ExternalInputRouteTest, QueuesIdenticalInputsUntilTheFirstTake) {
  // The same id twice is kept as two entries, since the queue does not merge duplicates.
  route_external_input(*app_, request("r1"));
  route_external_input(*app_, request("r1"));
  settle();
  EXPECT_TRUE(shell_->events_named("external-input-open").empty());
  EXPECT_TRUE(
      log_.contains("external_input:queued source=http-api count=1 pending=2 silent=false"));

  auto batch = take_pending_external_inputs(queue());
  ASSERT_EQ(batch["inputs"].size(), 2u);
  EXPECT_EQ(batch["inputs"][0], batch["inputs"][1]);
  EXPECT_EQ(batch["silent"], false);
  // An empty queue still gives the full shape, with an empty list and silent false.
  EXPECT_EQ(take_pending_external_inputs(queue()),
            (json{{"inputs", json::array()}, {"silent", false}}));
}

TEST_F(ExternalInputRouteTest, AReadyPageGetsTheEventAndTheWindowComesForward) {
  (void)take_pending_external_inputs(queue());
  route_external_input(*app_, request("r2"));
  settle();
  auto events = shell_->events_named("external-input-open");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["inputs"][0]["requestId"], "r2");
  EXPECT_EQ(events[0].payload["silent"], false);
  auto actions = shell_->actions();
  EXPECT_NE(std::find(actions.begin(), actions.end(), "focus main"), actions.end());
  EXPECT_TRUE(log_.messages("external_input:queued").empty());
}

TEST_F(ExternalInputRouteTest, WithoutAWindowTheInputIsQueuedEvenWhenReady) {
  (void)take_pending_external_inputs(queue());
  // The page counts as ready, but there is no window to receive the event.
  shell_->set_window_present("main", false);
  route_external_input(*app_, request("r3"));
  settle();
  EXPECT_TRUE(shell_->events_named("external-input-open").empty());
  EXPECT_EQ(take_pending_external_inputs(queue())["inputs"][0]["requestId"], "r3");
}

}  // namespace
}  // namespace kestrune::services
