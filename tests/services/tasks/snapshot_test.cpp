// Task snapshots against the scripted engine: one multicall, order and
// de-duplication, the shape errors, and the hidden/probe views.

#include "services/tasks/snapshot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "services/tasks/task_fixture.h"
#include "support/eventually.h"

namespace kestrune::tasks {
namespace {

using nlohmann::json;
using testing::engine_task;
using testing::ScriptedReply;

class SnapshotTest : public testing::TaskServiceTest {
 protected:
  // Reduces a snapshot to its gids in order, so that one comparison checks membership, order and
  // duplicates together.
  std::vector<std::string> gids(const std::vector<aria2::Aria2Task>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.gid);
    return out;
  }
  // Scripts the three list methods one by one; the engine answers a multicall from these. The
  // shape test scripts system.multicall itself to control the raw reply.
  void script_lists(json active, json waiting, json stopped) {
    engine_.on("aria2.tellActive", ScriptedReply::result(std::move(active)));
    engine_.on("aria2.tellWaiting", ScriptedReply::result(std::move(waiting)));
    engine_.on("aria2.tellStopped", ScriptedReply::result(std::move(stopped)));
  }
};

// Both a and b are listed twice. Reading active, then waiting, then stopped, and keeping the first
// record of each gid, gives a, b from active, c from waiting and d from stopped.
TEST_F(SnapshotTest, OneMulticallListsActiveWaitingStoppedOncePerGid) {
  script_lists(json::array({engine_task("a", "active"), engine_task("b", "active")}),
               json::array({engine_task("b", "waiting"), engine_task("c", "paused")}),
               json::array({engine_task("d", "complete"), engine_task("a", "complete")}));
  auto all = run(fetch_raw_snapshot(state(), true));
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  EXPECT_EQ(gids(*all), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ((*all)[1].status, "active");  // the active record of b wins

  auto sent = engine_.requests_for("system.multicall");
  ASSERT_EQ(sent.size(), 1u);
  // The params hold one argument, the array of calls, hence the double brackets. Offset 0 with a
  // count of 2147483647, the largest signed 32-bit number, asks for a whole list at once.
  EXPECT_EQ(sent[0].params, json::parse(R"([[
      {"methodName":"aria2.tellActive","params":[]},
      {"methodName":"aria2.tellWaiting","params":[0,2147483647]},
      {"methodName":"aria2.tellStopped","params":[0,2147483647]}]])"));
  EXPECT_EQ(engine_.request_count(), 1u);

  // Without stopped tasks the multicall carries two calls instead of three. Only d disappears,
  // because a is also listed as active.
  auto live = run(fetch_raw_snapshot(state(), false));
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(gids(*live), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(engine_.requests_for("system.multicall").back().params[0].size(), 2u);
}

// Forty page calls at once on a long list are all answered, and share engine
// reads instead of each decoding its own copy of the list.
TEST_F(SnapshotTest, ConcurrentWholeListReadsShareOneEngineRead) {
  constexpr int kTasks = 10000;
  constexpr int kCallers = 40;
  json waiting = json::array();
  for (int i = 0; i < kTasks; ++i)
    waiting.push_back(engine_task(fmt::format("{:016x}", i), "paused"));
  script_lists(json::array(), std::move(waiting), json::array());
  // A client of its own with a deadline no loaded machine overruns: what is
  // tested is that the callers share reads, not how fast one read is.
  tasks::TaskServiceOptions options;
  options.rpc.timeout = std::chrono::minutes(2);
  auto shared = tasks::new_task_service_state(engine_.port(), "", std::move(options));
  std::atomic<int> answered{0};
  std::atomic<int> whole{0};
  for (int i = 0; i < kCallers; ++i) {
    runtime_->spawn([&shared, &answered, &whole]() -> awaitable<void> {
      auto tasks = co_await fetch_task_snapshot(*shared, false);
      // The size is judged before the answer is counted, so whole is final once answered reaches
      // kCallers.
      if (tasks && tasks->size() == static_cast<std::size_t>(kTasks)) ++whole;
      ++answered;
    });
  }
  // The wait is longer than the two-minute deadline of a single call, leaving room for reads that
  // queue behind one another.
  ASSERT_TRUE(
      testing::eventually([&] { return answered.load() == kCallers; }, std::chrono::minutes(4)));
  EXPECT_EQ(whole.load(), kCallers);
  // Callers that arrive while a read runs share the next one.
  EXPECT_LT(engine_.requests_for("system.multicall").size(),
            static_cast<std::size_t>(kCallers) / 2);

  // A later call reads afresh.
  const auto before = engine_.requests_for("system.multicall").size();
  // A finished read is not kept for later callers: this call must add exactly one multicall.
  ASSERT_TRUE(run(fetch_task_snapshot(*shared, false)).has_value());
  EXPECT_EQ(engine_.requests_for("system.multicall").size(), before + 1);
}

TEST_F(SnapshotTest, ListsThatGrowOrShrinkBetweenSnapshotsAreReadWhole) {
  // Room for each call's tasks comes from the snapshot before: a longer or
  // shorter list must still be read whole, in order.
  const std::vector<std::array<int, 3>> sizes = {{1, 0, 2}, {3, 20, 40}, {0, 1, 0}, {50, 2, 9}};
  for (const auto& [active, waiting, stopped] : sizes) {
    SCOPED_TRACE(std::to_string(active) + "/" + std::to_string(waiting) + "/" +
                 std::to_string(stopped));
    std::vector<std::string> expected;
    // Besides building a list, this appends its gids to expected, so the order of the calls sets
    // the expected order. The differing prefixes keep gids distinct, so nothing is dropped as a
    // duplicate.
    const auto list = [&](const char* prefix, int n, const char* status) {
      json out = json::array();
      for (int i = 0; i < n; ++i) {
        expected.push_back(prefix + std::to_string(i));
        out.push_back(engine_task(expected.back(), status));
      }
      return out;
    };
    // Separate statements, because the evaluation order of function arguments is not fixed and
    // expected has to be filled active, waiting, stopped.
    json a = list("a", active, "active");
    json w = list("w", waiting, "waiting");
    json s = list("s", stopped, "complete");
    script_lists(std::move(a), std::move(w), std::move(s));
    auto all = run(fetch_raw_snapshot(state(), true));
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    EXPECT_EQ(gids(*all), expected);
  }
}

TEST_F(SnapshotTest, AnEngineWithoutTasksGivesAnEmptySnapshot) {
  script_lists(json::array(), json::array(), json::array());
  auto all = run(fetch_task_snapshot(state(), true));
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

TEST_F(SnapshotTest, ShapeErrorsNameTheFault) {
  const json fault{{"code", 1}, {"message", "boom"}};
  // A successful call inside a multicall reply is wrapped in an array of one element, here the
  // task list. A failed one is a bare object like fault above.
  const json good = json::array({json::array({engine_task("a", "active")})});
  struct Case {
    const char* name;
    json reply;
    std::string error;
  };
  // Each reply breaks one level: the number of results, the one-element wrapper, the list inside
  // it, or a task in that list. Where a wrapper is wrong, the message quotes the offending JSON.
  const std::vector<Case> cases{
      {"two results for three calls", json::array({good, good}), "Incomplete task snapshot"},
      {"a fault in place of tellWaiting", json::array({good, fault, good}),
       "Invalid task snapshot: " + fault.dump()},
      {"a wrapper of two elements", json::array({good, json::array({json::array(), 1}), good}),
       R"(Invalid task snapshot: [[],1])"},
      {"an empty wrapper", json::array({good, json::array(), good}), "Invalid task snapshot: []"},
      {"a wrapper of two task lists",
       json::array({good, json::array({json::array(), json::array()}), good}),
       "Invalid task snapshot: [[],[]]"},
      {"a list that is not an array", json::array({good, json::array({5}), good}),
       "Invalid task snapshot: invalid type: integer `5`, expected a sequence"},
      {"a task without status",
       json::array({good, json::array({json::array({{{"gid", "x"}}})}), good}),
       "Invalid task snapshot: missing field `status`"},
  };
  for (const auto& [name, reply, error] : cases) {
    SCOPED_TRACE(name);
    // Answers the multicall as a whole, so the reply reaches the snapshot code in exactly this
    // malformed shape.
    engine_.on("system.multicall", ScriptedReply::result(reply));
    auto all = run(fetch_raw_snapshot(state(), true));
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().kind(), AppError::Kind::Aria2);
    EXPECT_EQ(all.error().text(), error);
  }
  // When the engine refuses the whole multicall the error stays an Rpc one. The Aria2 kind above
  // is for replies that arrive but cannot be used.
  engine_.on("system.multicall", ScriptedReply::error(1, "Unauthorized"));
  auto refused = run(fetch_raw_snapshot(state(), true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Rpc);
}

// The visible and probe snapshots split the same lists by the hidden set. One probe is active and
// the other complete, so the probe view has to cover stopped tasks too.
TEST_F(SnapshotTest, HiddenTasksAreOnlyInTheProbeSnapshot) {
  script_lists(json::array({engine_task("a", "active"), engine_task("probe1", "active")}),
               json::array({engine_task("m", "paused")}),
               json::array({engine_task("probe2", "complete")}));
  run(set_hidden_task(state().policy, "probe1", true));
  run(set_hidden_task(state().policy, "probe2", true));
  // The media mark does not hide m; it only sets selection_managed on it in the visible list.
  run(set_media_task(state().policy, "m", true));

  auto visible = run(fetch_task_snapshot(state(), true));
  ASSERT_TRUE(visible.has_value());
  EXPECT_EQ(gids(*visible), (std::vector<std::string>{"a", "m"}));
  EXPECT_FALSE((*visible)[0].selection_managed);
  EXPECT_TRUE((*visible)[1].selection_managed);

  auto probes = run(snapshot_task(state()));
  ASSERT_TRUE(probes.has_value());
  EXPECT_EQ(gids(*probes), (std::vector<std::string>{"probe1", "probe2"}));
  for (const auto& t : *probes) EXPECT_FALSE(t.selection_managed);
}

TEST_F(SnapshotTest, TheProbeSnapshotAsksNothingWithoutHiddenTasks) {
  auto probes = run(snapshot_task(state()));
  ASSERT_TRUE(probes.has_value());
  EXPECT_TRUE(probes->empty());
  // With the hidden set empty the answer is known beforehand, so the engine is not asked. No lists
  // are scripted here for that reason.
  EXPECT_EQ(engine_.request_count(), 0u);
}

}  // namespace
}  // namespace kestrune::tasks
