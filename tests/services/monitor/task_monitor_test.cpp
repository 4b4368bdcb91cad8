// The task monitor: its pure rules (file indexes, the ED2K sharing scan, the
// power-off decision) and its tick on a stepped clock against the scripted
// engine (a seeding task whose file vanished, the automatic selection).

#include "services/monitor/task_monitor.h"

#include <gtest/gtest.h>

#include <atomic>

#include "database/history_db.h"
#include "database/selection.h"
#include "services/monitor/lifecycle.h"
#include "services/power/shutdown.h"
#include "services/runtime_fixture.h"
#include "services/tasks/task_fixture.h"
#include "support/captured_log.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using monitor::PowerOffTracker;
using nlohmann::json;

// The parser consumes its argument, so it gets a copy and the caller's JSON stays usable.
aria2::Aria2Task task_of(const json& value) {
  auto task = aria2::aria2_task_from_value(json(value));
  EXPECT_TRUE(task.has_value());
  return *task;
}

TEST(TaskMonitorRules, SelectionIndexesKeepTheChosenOrAllFiles) {
  // The indexes become 1, 2, 7 and an unreadable one. "+7" is read as 7 and "x" is dropped in both
  // calls. The flag decides whether deselected files count: false keeps file 2, true leaves it
  // out.
  auto task = task_of(pending_bt_task("g1", "paused", 4));
  task.files[1].selected = "false";
  task.files[2].index = "+7";
  task.files[3].index = "x";
  EXPECT_EQ(monitor::auto_selection_file_indexes(task.files, false),
            (std::vector<std::uint32_t>{1, 2, 7}));
  EXPECT_EQ(monitor::auto_selection_file_indexes(task.files, true),
            (std::vector<std::uint32_t>{1, 7}));
}

TEST(TaskMonitorRules, OnlyED2kTasksThatStartSharingLaterAreAnnounced) {
  auto ed2k = [](std::string gid, std::string status, std::string seeder, std::string hash) {
    return task_of(engine_task(gid, status, {{"seeder", seeder}, {"ed2k", {{"hash", hash}}}}));
  };
  // All scans share this state. The first one only fills it, and later ones return what it has not
  // met yet. Task b is remembered while still downloading, so its later switch to sharing stays
  // silent.
  monitor::Ed2kSharingState state;
  CapturedLog log;
  // At start: one already sharing, one downloading.
  auto first = monitor::initial_ed2k_sharing_scan(
      state, {ed2k("a", "active", "true", "H1"), ed2k("b", "active", "false", "H2")});
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(
      log.contains("task_monitor: initial ED2K sharing scan suppressed 2 pre-existing tasks"));
  // Both share now; only a newcomer is announced, and only once.
  auto later = monitor::initial_ed2k_sharing_scan(
      state, {ed2k("a", "active", "true", "H1"), ed2k("b", "active", "true", "H2"),
              ed2k("c", "active", "true", "H3")});
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].gid, "c");
  EXPECT_TRUE(
      monitor::initial_ed2k_sharing_scan(state, {ed2k("c", "active", "true", "H3")}).empty());
  // A task is known by two keys, its gid first and then its content hash.
  EXPECT_EQ(monitor::ed2k_identity_keys(ed2k("c", "active", "true", "H3")),
            (std::vector<std::string>{"ed2k:c", "ed2k:H3"}));
}

TEST(TaskMonitorRules, PowerOffFollowsCompletionsAndNotFailures) {
  // One call of the decision and its expected answer. completions is a running total, not the
  // number finished since the previous tick.
  struct Tick {
    std::uint64_t completions;
    std::size_t running;
    std::size_t waiting;
    bool wanted;
    bool requested;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  };
  // A request needs a total that has grown, nothing running or waiting, and the setting on. In "a
  // download finishes" the total goes from 0 to 1 on the third tick, which asks once; the fourth
  // sees 1 again and stays quiet. A completion seen while a task is queued is used up, so an
  // emptied queue alone asks for nothing. One seen while the setting is off is kept, so turning it
  // on later still asks.
  const Case cases[] = {
      {"no tasks at all", {{0, 0, 0, true, false}, {0, 0, 0, true, false}}},
      {"a download finishes",
       {{0, 1, 0, true, false},
        {0, 0, 0, true, false},
        {1, 0, 0, true, true},
        {1, 0, 0, true, false}}},
      {"a download only failed", {{0, 1, 0, true, false}, {0, 0, 0, true, false}}},
      {"a completion never seen active", {{1, 0, 0, true, true}}},
      {"a queued task keeps it waiting", {{1, 0, 1, true, false}, {1, 0, 0, true, false}}},
      {"turned on later", {{1, 0, 0, false, false}, {1, 0, 0, true, true}}},
      {"new work after a request re-arms",
       {{1, 0, 0, true, true}, {1, 1, 0, true, false}, {2, 0, 0, true, true}}},
  };
  for (const auto& [name, ticks] : cases) {
    SCOPED_TRACE(name);
    // The tracker remembers earlier ticks, so each case needs a fresh one and its ticks must run
    // in order.
    PowerOffTracker tracker;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      const auto& t = ticks[i];
      EXPECT_EQ(monitor::decide_power_off(tracker, t.completions, t.running, t.waiting, t.wanted),
                t.requested)
          << "tick " << i;
    }
  }
}

// Runs the real monitor against scripted engine replies on a clock that moves only when a test
// advances it. The lists start out empty, and a test replaces just the reply it cares about,
// before spawn() if the first tick must see it.
class TaskMonitorTest : public RuntimeServiceTest {
 protected:
  TaskMonitorTest() {
    db_ = &app_->emplace<database::DatabaseState>(*runtime_);
    engine_.on("aria2.tellActive", ScriptedReply::result(json::array()));
    engine_.on("aria2.tellWaiting", ScriptedReply::result(json::array()));
    engine_.on("aria2.tellStopped", ScriptedReply::result(json::array()));
    engine_.on("aria2.forcePause", ScriptedReply::result("OK"));
  }
  // Runs before the base fixture is taken down, so the monitor is told to stop while its clock and
  // engine still exist. Tests that never spawned have nothing to stop.
  ~TaskMonitorTest() override {
    if (stop_) stop_->set(true);
  }
  // Returns once the monitor sleeps on the clock. Advancing earlier could move the time before
  // there is a wait to wake.
  void spawn() {
    stop_ = monitor::spawn_task_monitor(*app_, tasks_);
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
  }
  // Wakes the monitor for one round and returns when it sleeps again, so the checks that follow
  // see a finished tick.
  void tick() {
    clock_->advance(2s);
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
  }
  database::DatabaseState* db_ = nullptr;
  std::optional<StopSender> stop_;
};

TEST_F(TaskMonitorTest, ASeedingTaskWhoseFileVanishedIsPausedAndReported) {
  // The file really exists and its 5 bytes match the lengths given below, so the first tick finds
  // it available.
  const auto file = tmp_.path() / "seed" / "album.flac";
  write_file(file, "music");
  json seeding = engine_task("0123456789abcdef", "active",
                             {{"seeder", "true"},
                              {"dir", (tmp_.path() / "seed").string()},
                              {"bittorrent", {{"mode", "single"}, {"info", {{"name", "album"}}}}},
                              {"files", json::array({{{"index", "1"},
                                                      {"path", file.string()},
                                                      {"length", "5"},
                                                      {"completedLength", "5"},
                                                      {"selected", "true"},
                                                      {"uris", json::array()}}})}});
  engine_.on("aria2.tellActive", ScriptedReply::result(json::array({seeding})));
  spawn();
  tick();
  auto changed = shell_->events_named("task-files:changed");
  ASSERT_EQ(changed.size(), 1u);
  // The payload maps the gid to its file state. The first sight of a task is reported even when
  // all is well, but it causes no pause.
  EXPECT_EQ(changed[0].payload, json({{"0123456789abcdef", "available"}}));
  EXPECT_TRUE(engine_.requests_for("aria2.forcePause").empty());

  std::filesystem::remove(file);
  // The file monitor notices the removal through its directory watch.
  ASSERT_TRUE(eventually(
      [&] {
        // The removal arrives through the file system in real time while ticks follow the stepped
        // clock, so the loop keeps ticking until the second event shows up.
        clock_->advance(2s);
        (void)clock_->wait_for_sleepers(1);
        return shell_->events_named("task-files:changed").size() >= 2;
      },
      40s));
  changed = shell_->events_named("task-files:changed");
  ASSERT_GE(changed.size(), 2u);
  EXPECT_EQ(changed[1].payload, json({{"0123456789abcdef", "missing"}}));
  // The scripted engine goes on listing the task as active and several ticks may have passed, yet
  // the pause is sent only once.
  ASSERT_EQ(engine_.requests_for("aria2.forcePause").size(), 1u);
}

// The waiting list comes from the tick's own snapshot: a queued task holds the
// power-off back after a completion, the completion of the last one lets it
// go, and no tick asks the engine twice.
TEST_F(TaskMonitorTest, AQueuedTaskHoldsThePowerOffWithoutASecondEngineQuery) {
  std::atomic<int> power_offs = 0;
  // Replaces the real power-off with a counter, so the test cannot shut down the machine it runs
  // on. The counter is atomic because the runner may be called from another thread.
  app_->emplace<services::power::PowerOffRunner>(
      services::power::PowerOffRunner{[&power_offs]() -> Result<void> {
        ++power_offs;
        return {};
      }});
  set_config({{"shutdownWhenComplete", true}});
  engine_.on("aria2.tellWaiting",
             ScriptedReply::result(json::array({engine_task("0123456789abcdef", "waiting")})));
  spawn();
  // A download completed, but the queued one still has to run.
  monitor::completed_lifecycle_count().fetch_add(1);
  // The first tick sees the new completion together with the queued task, the second sees no
  // change; neither may start a countdown.
  tick();
  tick();
  EXPECT_TRUE(shell_->events_named("power:countdown").empty());

  // The queued one completed too.
  engine_.on("aria2.tellWaiting", ScriptedReply::result(json::array()));
  // An empty queue is not enough by itself, since the earlier completion was used up while the
  // task was waiting. This second one triggers the countdown.
  monitor::completed_lifecycle_count().fetch_add(1);
  clock_->advance(2s);
  EXPECT_TRUE(eventually([&] { return !shell_->events_named("power:countdown").empty(); }, 10s));
  EXPECT_EQ(shell_->events_named("power:countdown").size(), 1u);
  EXPECT_EQ(power_offs.load(), 0);  // the countdown is still running
  EXPECT_TRUE(engine_.requests_for("aria2.tellWaiting").empty());
  // Two calls of tick() and the last advance make three ticks with one batched query each. The
  // waiting list travels inside that batch, so no separate request for it appears.
  EXPECT_EQ(engine_.requests_for("system.multicall").size(), 3u);
}

TEST_F(TaskMonitorTest, AStopEndsTheMonitorAtItsNextWait) {
  CapturedLog log;
  spawn();
  // The clock is not advanced after this, so the stop itself has to wake the sleeping monitor.
  stop_->set(true);
  EXPECT_TRUE(eventually([&] { return log.contains("task_monitor: stopped"); }, 10s));
  EXPECT_TRUE(shell_->events_named("power:countdown").empty());
}

}  // namespace
}  // namespace kestrune::testing
