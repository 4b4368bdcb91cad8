// The supervisor's recovery tasks (crash, bind failure, unhealthy RPC) and the
// application exit, with a fake engine process and a scripted JSON-RPC side.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "database/history.h"
#include "database/history_db.h"
#include "engine/recovery.h"
#include "engine/supervisor_fixture.h"

namespace kestrune::testing {
namespace {

// --- recovery tasks --------------------------------------------------------------

TEST_F(SupervisorTest, ACrashOfTheRunningEngineRestartsItWithTheCrashShown) {
  ASSERT_TRUE(ensure_running().has_value());
  const auto before = transitions().size();
  ASSERT_EQ(::kill(held_pid(), SIGKILL), 0);
  ASSERT_TRUE(
      wait_until([&] { return spawns() == 2 && snapshot().phase == EnginePhase::Running; }));
  const auto all = transitions();
  ASSERT_GT(all.size(), before + 3);
  for (std::size_t i = before; i < before + 3; ++i) {
    SCOPED_TRACE(all[i].dump());
    EXPECT_EQ(all[i]["cause"], "runtimeCrash");
    EXPECT_EQ(all[i]["failure"]["message"], "Engine exited unexpectedly with code -1");
    EXPECT_EQ(all[i]["failure"]["signal"], 9);
    EXPECT_EQ(all[i]["failure"]["exitCode"], -1);
    EXPECT_EQ(all[i]["failure"]["stage"], "runtime");
  }
  EXPECT_EQ(all[before]["phase"], "preparing");
  EXPECT_EQ(all[before + 3]["failure"], nullptr);  // initializing clears it
}

TEST_F(SupervisorTest, AnEngineThatKeepsCrashingStopsBeingRestarted) {
  write_fake_script({{"exit_after_ms", 900}, {"exit_code", 1}, {"stderr", {"boom"}}});
  auto first = ensure_running();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto snap = snapshot();
        return snap.phase == EnginePhase::Failed && snap.cause == RestartCause::RuntimeCrash;
      },
      20s));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(spawns(), 5u);
  const auto snap = snapshot();
  EXPECT_EQ(snap.phase, EnginePhase::Failed);
  ASSERT_TRUE(snap.failure.has_value());
  EXPECT_EQ(snap.failure->stage, engine::EngineStage::Runtime);
  EXPECT_EQ(snap.failure->message,
            "Engine exited unexpectedly with code 1; automatic restarts stopped after 5 crashes "
            "within 5 minutes");
  EXPECT_EQ(snap.failure->exit_code, 1);
  EXPECT_EQ(snap.failure->stderr_tail, std::vector<std::string>{"boom"});
}

TEST_F(SupervisorTest, ABindFailureWithoutAConflictLeavesTheEngineRunning) {
  CapturedLog logs;
  write_fake_script(
      {{"late_stdout",
        {{"after_ms", 1500},
         {"line", "\x1b[31m[ERROR]\x1b[0m BtSetup.cc: Errors occurred while binding port"}}}});
  ASSERT_TRUE(ensure_running().has_value());
  ASSERT_TRUE(logs.wait_for("engine_supervisor: port conflict produced no configuration change"));
  EXPECT_EQ(snapshot().phase, EnginePhase::Running);
  EXPECT_EQ(spawns(), 1u);
}

TEST_F(SupervisorTest, ABindFailureOfATakenPortMovesItAndRestarts) {
  write_fake_script(
      {{"late_stdout",
        {{"after_ms", 1500}, {"line", "listen on port failed: Address already in use"}}}});
  ASSERT_TRUE(ensure_running().has_value());
  // Another program takes the BitTorrent port (UDP only) after the start.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(bt_port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  ASSERT_TRUE(
      wait_until([&] { return spawns() == 2 && snapshot().phase == EnginePhase::Running; }));
  ::close(fd);
  EXPECT_EQ(snapshot().cause, RestartCause::PortConflict);
  EXPECT_NE(preferences()["listenPort"], bt_port_);
  const auto switched = shell_->events_named("port-auto-switched");
  ASSERT_FALSE(switched.empty());
  EXPECT_EQ(switched.back().payload[0]["kind"], "bt");
}

TEST_F(SupervisorTest, UnhealthyRpcRestartsTheEngineWithStop) {
  ASSERT_TRUE(ensure_running().has_value());
  engine::request_unhealthy_rpc_recovery(*app_, "Aria2 RPC error [1]: gone");
  ASSERT_TRUE(
      wait_until([&] { return spawns() == 2 && snapshot().phase == EnginePhase::Running; }));
  const auto all = transitions();
  EXPECT_EQ(all[6]["phase"], "stopping");
  EXPECT_EQ(all[6]["cause"], "rpcUnhealthy");
  EXPECT_EQ(all[7]["failure"]["message"],
            "Engine RPC remained unavailable: Aria2 RPC error [1]: gone");
}

// --- application exit -----------------------------------------------------------

json stopped_tasks(int complete, int other) {
  json tasks = json::array();
  for (int i = 0; i < complete + other; ++i) {
    tasks.push_back({{"gid", fmt::format("{:016x}", i + 1)},
                     {"status", i < complete ? "complete" : "error"},
                     {"totalLength", "0"},
                     {"completedLength", "0"},
                     {"uploadLength", "0"},
                     {"downloadSpeed", "0"},
                     {"uploadSpeed", "0"},
                     {"connections", "0"},
                     {"dir", "/tmp"},
                     {"files", json::array()}});
  }
  return tasks;
}

class AppExitTest : public SupervisorTest {
 protected:
  void serve_stopped(json tasks) {
    engine_.on("aria2.tellStopped", [tasks](const ScriptedRequest& r) {
      const std::size_t offset = r.params[1].get<std::size_t>();
      const std::size_t count = r.params[2].get<std::size_t>();
      json page = json::array();
      for (std::size_t i = offset; i < tasks.size() && i < offset + count; ++i)
        page.push_back(tasks[i]);
      return ScriptedReply::result(page);
    });
  }
  void open_history_with_completed_row() {
    app_->emplace<database::DatabaseState>(*runtime_);
    ASSERT_TRUE(run(database::open_database_state(*app_)).has_value());
    database::HistoryRecord done{.gid = "00000000000000aa", .name = "done", .status = "complete"};
    database::HistoryRecord failed{.gid = "00000000000000bb", .name = "failed", .status = "error"};
    auto& db = *app_->state<database::DatabaseState>();
    ASSERT_TRUE(run(database::upsert_history_record(db, done)).has_value());
    ASSERT_TRUE(run(database::upsert_history_record(db, failed)).has_value());
  }
  // gid → status of every history row.
  std::map<std::string, std::string> history_rows() {
    auto& db = *app_->state<database::DatabaseState>();
    auto rows = run(database::list_history_records(db, std::nullopt));
    std::map<std::string, std::string> out;
    for (auto& r : *rows) out[r.gid] = r.status;
    return out;
  }
  std::vector<std::string> history_statuses() {
    auto& db = *app_->state<database::DatabaseState>();
    auto rows = run(database::list_history_records(db, std::nullopt));
    std::vector<std::string> out;
    for (auto& r : *rows) out.push_back(r.status);
    return out;
  }
};

// The event listener reconciles the 307 finished tasks while the exit begins:
// its stop waits for the task in hand, so no completed row comes back after
// the exit cleared them (the failed ones it recorded stay).
TEST_F(AppExitTest, RemovesCompletedResultsInBatchesSavesTheSessionAndKills) {
  serve_stopped(stopped_tasks(300, 7));
  open_history_with_completed_row();
  ASSERT_TRUE(ensure_running().has_value());
  const pid_t pid = held_pid();
  CapturedLog logs;

  auto result = run(engine::engine_prepare_app_exit(*supervisor_, *app_, true));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->cause, RestartCause::AppExit);
  EXPECT_EQ(result->phase, EnginePhase::Stopped);

  const auto batches = engine_.requests_for("system.multicall");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].params[0].size(), 256u);
  EXPECT_EQ(batches[1].params[0].size(), 44u);
  EXPECT_EQ(batches[0].params[0][0]["methodName"], "aria2.removeDownloadResult");
  EXPECT_EQ(engine_.requests_for("aria2.saveSession").size(), 1u);
  EXPECT_TRUE(engine_.requests_for("aria2.shutdown").empty());
  EXPECT_TRUE(logs.contains_prefix(
      "engine_supervisor: app exit prepared clear_completed=true removed_completed=300"));
  const auto rows = history_rows();
  EXPECT_EQ(rows.count("00000000000000bb"), 1u);
  for (const auto& [gid, status] : rows) EXPECT_EQ(status, "error") << gid;
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }));
}

TEST_F(AppExitTest, SavesTheSessionEvenWhenRemovingResultsFailed) {
  serve_stopped(stopped_tasks(3, 0));
  engine_.on("aria2.removeDownloadResult", ScriptedReply::error(1, "busy"));
  open_history_with_completed_row();
  CapturedLog logs;
  ASSERT_TRUE(ensure_running().has_value());
  // The event listener records the three finished tasks first.
  ASSERT_TRUE(logs.wait_for("aria2_events: reconciled 3 lifecycle records"));

  auto result = run(engine::engine_prepare_app_exit(*supervisor_, *app_, true));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(engine_.requests_for("aria2.saveSession").size(), 1u);
  EXPECT_TRUE(logs.contains_prefix(
      "engine_supervisor: app exit preparation failed: Aria2 RPC error: Failed to "
      "remove completed result 0000000000000001: busy"));
  EXPECT_FALSE(logs.contains_prefix("engine_supervisor: app exit prepared"));
  // The history keeps its rows while the engine still lists the results.
  EXPECT_EQ(history_statuses().size(), 5u);
  EXPECT_FALSE(engine::engine_process_present(*state_));
}

TEST_F(AppExitTest, WithoutClearingOnlyTheSessionIsSaved) {
  ASSERT_TRUE(ensure_running().has_value());
  CapturedLog logs;
  ASSERT_TRUE(run(engine::engine_prepare_app_exit(*supervisor_, *app_, false)).has_value());
  EXPECT_TRUE(engine_.requests_for("system.multicall").empty());
  EXPECT_EQ(engine_.requests_for("aria2.saveSession").size(), 1u);
  EXPECT_TRUE(logs.contains_prefix(
      "engine_supervisor: app exit prepared clear_completed=false removed_completed=0"));
}

TEST_F(AppExitTest, WithoutAnEngineTheCompletedHistoryIsStillCleared) {
  open_history_with_completed_row();
  ASSERT_TRUE(run(engine::engine_prepare_app_exit(*supervisor_, *app_, true)).has_value());
  EXPECT_EQ(engine_.request_count(), 0u);
  EXPECT_EQ(history_statuses(), std::vector<std::string>{"error"});
}

}  // namespace
}  // namespace kestrune::testing
