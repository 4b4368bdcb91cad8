// The supervisor's operations with a real child process (the fake engine) and
// a scripted JSON-RPC side: start with its probe, contract and stability
// checks, retries, stop, restart, cancellation, the recovery tasks and the
// application exit.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "commands/database.h"
#include "commands/dispatcher.h"
#include "commands/engine.h"
#include "database/history.h"
#include "database/mod.h"
#include "engine/engine_life_fixture.h"
#include "engine/recovery.h"
#include "engine/supervisor.h"
#include "engine/task_service_fixture.h"
#include "services/config/runtime_config.h"
#include "services/slots.h"
#include "support/scripted_engine.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using engine::EnginePhase;
using engine::RestartCause;
using nlohmann::json;

constexpr std::string_view kSecret = "s3cret";

engine::SupervisorTimings supervisor_timings() {
  auto t = fast_timings();
  // The scripted engine holds the RPC port for the whole test, so the port
  // wait after every stop always runs to its end.
  t.port_release_wait = 30ms;
  t.exit_wait = 500ms;
  return t;
}

json all_required_methods() {
  json methods = json::array({"aria2.getVersion", "aria2.addUri", "system.multicall"});
  for (auto m : engine::kRequiredEngineMethods) methods.push_back(std::string(m));
  return methods;
}

std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class SupervisorTest : public EngineLifeTest {
 protected:
  explicit SupervisorTest(engine::SupervisorTimings timings = supervisor_timings())
      : EngineLifeTest(timings) {
    services::register_service_slots(*app_);
    app_->emplace<config::RuntimeConfigState>();
    engine_.require_secret(std::string(kSecret));
    script_healthy_engine();
    bt_port_ = free_tcp_port();
    set_preferences({{"rpcListenPort", engine_.port()},
                     {"rpcSecret", kSecret},
                     {"listenPort", bt_port_},
                     {"ed2kListenPort", 0},
                     {"ed2kUdpListenPort", 0},
                     // The scripted engine holds the RPC port: a conflict the guard may not move.
                     {"portConflictRecovery", {{"rpc", false}}}});
    install_task_service(*app_);
    write_fake_script();
  }

  void script_healthy_engine() {
    engine_.on("aria2.getVersion", ScriptedReply::result({{"product", "Vantoro"},
                                                          {"rpcVersion", "1.1.0"},
                                                          {"version", "1.36.0"},
                                                          {"enabledFeatures", json::array()}}));
    engine_.on("system.listMethods", ScriptedReply::result(all_required_methods()));
    engine_.on("aria2.changeGlobalOption", ScriptedReply::result("OK"));
    engine_.on("aria2.getBtSessionStatus", ScriptedReply::error(1, "no session"));
    engine_.on("aria2.saveSession", ScriptedReply::result("OK"));
    engine_.on("aria2.shutdown", ScriptedReply::result("OK"));
    engine_.on("aria2.tellStopped", ScriptedReply::result(json::array()));
    engine_.on("aria2.removeDownloadResult", ScriptedReply::result("OK"));
  }

  Result<json> ensure_running(RestartCause cause = RestartCause::Startup) {
    return run(commands::engine_ensure_running(*app_, cause));
  }
  Result<json> stop(RestartCause cause = RestartCause::ManualRestart) {
    return run(commands::engine_stop(*app_, cause));
  }

  // The payloads of every engine-state-changed event so far.
  [[nodiscard]] std::vector<json> transitions() const {
    std::vector<json> out;
    for (const auto& e : shell_->events_named("engine-state-changed")) out.push_back(e.payload);
    return out;
  }
  [[nodiscard]] std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& t : transitions()) out.push_back(t["phase"]);
    return out;
  }
  [[nodiscard]] engine::EngineStateSnapshot snapshot() const {
    return engine::engine_state_snapshot(*supervisor_);
  }
  bool wait_for_phase(EnginePhase phase, std::chrono::milliseconds timeout = 10s) {
    return wait_until([&] { return snapshot().phase == phase; }, timeout);
  }
  pid_t held_pid() {
    auto child = state_->child();
    return child ? static_cast<pid_t>(child->pid()) : -1;
  }

  ScriptedEngine engine_;
  std::uint16_t bt_port_ = 0;
};

std::vector<std::string> start_phases() {
  return {"preparing", "starting", "probing", "initializing", "stabilizing", "running"};
}

// --- start --------------------------------------------------------------------

TEST_F(SupervisorTest, EnsureRunningReachesRunningThroughEveryPhase) {
  auto result = ensure_running();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ((*result)["phase"], "running");
  EXPECT_EQ((*result)["desired"], "running");
  EXPECT_EQ((*result)["cause"], "startup");
  EXPECT_EQ((*result)["failure"], nullptr);
  EXPECT_EQ(phases(), start_phases());
  for (const auto& t : transitions()) {
    EXPECT_EQ(t["attempt"], 1);
    EXPECT_EQ(t["operationId"], 1);
  }
  EXPECT_EQ((*result)["revision"], 6);
  EXPECT_TRUE(engine::engine_process_present(*state_));

  // Every engine call carried the secret; the speed rule sent both limits as "0".
  for (const auto& r : engine_.requests()) {
    ASSERT_TRUE(r.params.is_array() && !r.params.empty()) << r.method;
    EXPECT_EQ(r.params[0], "token:" + std::string(kSecret)) << r.method;
  }
  const auto options = engine_.requests_for("aria2.changeGlobalOption");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].params[1],
            json({{"max-overall-download-limit", "0"}, {"max-overall-upload-limit", "0"}}));

  // A second ensure finds it running and changes nothing.
  auto again = ensure_running();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["revision"], 6);
  EXPECT_EQ(transitions().size(), 6u);
  EXPECT_EQ(fake_starts().size(), 1u);
}

struct ContractCase {
  std::string name;
  json version;
  json methods;
  std::string message;
};

TEST_F(SupervisorTest, RefusesAnEngineThatBreaksTheContract) {
  json without_web_seeds = all_required_methods();
  without_web_seeds.erase(without_web_seeds.size() - 1);
  const ContractCase cases[] = {
      {"product",
       {{"product", "Other"}, {"rpcVersion", "1.1.0"}},
       all_required_methods(),
       "Unsupported download engine product"},
      {"old contract",
       {{"product", "Vantoro"}, {"rpcVersion", "1.1"}},
       all_required_methods(),
       "Unsupported Vantoro RPC contract"},
      {"contract with suffix",
       {{"product", "Vantoro"}, {"rpcVersion", "1.1.0-beta"}},
       all_required_methods(),
       "Unsupported Vantoro RPC contract"},
      {"no contract",
       {{"product", "Vantoro"}},
       all_required_methods(),
       "Unsupported Vantoro RPC contract"},
      {"missing method",
       {{"product", "Vantoro"}, {"rpcVersion", "1.1.0"}},
       without_web_seeds,
       "Vantoro RPC method is unavailable: aria2.replaceBtWebSeeds"},
      {"no methods",
       {{"product", "Vantoro"}, {"rpcVersion", "1.1.0"}},
       json::array(),
       "Vantoro RPC method is unavailable: aria2.finishMedia"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.on("aria2.getVersion", ScriptedReply::result(c.version));
    engine_.on("system.listMethods", ScriptedReply::result(c.methods));
    const auto starts_before = fake_starts().size();
    const auto events_before = transitions().size();

    auto result = ensure_running();
    ASSERT_FALSE(result.has_value());
    // Reported once as an Engine error, never as "Engine error: Engine error: ...".
    EXPECT_EQ(result.error().kind(), AppError::Kind::Engine);
    EXPECT_EQ(result.error().text(), c.message);
    EXPECT_EQ(result.error().to_string(), "Engine error: " + c.message);

    const auto snap = snapshot();
    EXPECT_EQ(snap.phase, EnginePhase::Failed);
    EXPECT_EQ(snap.attempt, 5u);
    ASSERT_TRUE(snap.failure.has_value());
    EXPECT_EQ(snap.failure->stage, engine::EngineStage::Probe);
    EXPECT_TRUE(snap.failure->retryable);
    EXPECT_EQ(snap.failure->message, "Engine error: " + c.message);
    // Five attempts, each engine stopped again; recovering before attempts 2 to 5.
    EXPECT_EQ(fake_starts().size() - starts_before, 5u);
    EXPECT_FALSE(engine::engine_process_present(*state_));
    std::vector<json> recovering;
    const auto all = transitions();
    for (std::size_t i = events_before; i < all.size(); ++i) {
      if (all[i]["phase"] == "recovering") recovering.push_back(all[i]);
    }
    ASSERT_EQ(recovering.size(), 4u);
    EXPECT_EQ(recovering[0]["attempt"], 2);
    EXPECT_EQ(recovering[1]["failure"]["stage"], "probe");
  }
}

TEST_F(SupervisorTest, RetriesTheProbeUntilTheEngineAnswers) {
  for (int i = 0; i < 3; ++i)
    engine_.on_next("aria2.getVersion", ScriptedReply::error(1, "not yet"));
  auto result = ensure_running();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ((*result)["attempt"], 1);
  // Three failed tries, the successful one, and three stability checks.
  EXPECT_EQ(engine_.requests_for("aria2.getVersion").size(), 7u);
  EXPECT_EQ(fake_starts().size(), 1u);
}

TEST_F(SupervisorTest, AStabilityFailureStopsTheEngineAndTriesAgain) {
  engine_.on_next("aria2.getVersion",
                  ScriptedReply::result({{"product", "Vantoro"}, {"rpcVersion", "1.1.0"}}));
  engine_.on_next("aria2.getVersion", ScriptedReply::error(1, "flaky"));
  auto result = ensure_running();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ((*result)["attempt"], 2);
  EXPECT_EQ(fake_starts().size(), 2u);
  const auto all = transitions();
  const auto recovering = std::find_if(all.begin(), all.end(),
                                       [](const json& t) { return t["phase"] == "recovering"; });
  ASSERT_NE(recovering, all.end());
  EXPECT_EQ((*recovering)["failure"]["stage"], "stability");
  EXPECT_EQ((*recovering)["failure"]["retryable"], true);
}

TEST_F(SupervisorTest, AnInitializationFailureStopsTheEngineWithoutRetry) {
  engine_.on("aria2.changeGlobalOption", ScriptedReply::error(1, "bad option"));
  auto result = ensure_running();
  ASSERT_FALSE(result.has_value());
  const auto snap = snapshot();
  EXPECT_EQ(snap.phase, EnginePhase::Failed);
  EXPECT_EQ(snap.failure->stage, engine::EngineStage::Initialization);
  EXPECT_FALSE(snap.failure->retryable);
  EXPECT_EQ(fake_starts().size(), 1u);
  EXPECT_FALSE(engine::engine_process_present(*state_));
}

TEST_F(SupervisorTest, ASpawnFailureEndsAtTheFirstAttempt) {
  ::setenv(std::string(engine::kEnginePathEnv).c_str(), (tmp_.path() / "missing").c_str(), 1);
  auto result = ensure_running();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text().starts_with("Failed to spawn Vantoro: "))
      << result.error().text();
  const auto snap = snapshot();
  EXPECT_EQ(snap.phase, EnginePhase::Failed);
  EXPECT_EQ(snap.attempt, 1u);
  EXPECT_EQ(snap.failure->stage, engine::EngineStage::Spawn);
  EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "starting", "failed"}));
}

// --- stop, restart, recovery ----------------------------------------------------

TEST_F(SupervisorTest, StopShutsTheEngineDownAndLeavesNoProcess) {
  ASSERT_TRUE(ensure_running().has_value());
  const pid_t pid = held_pid();
  auto result = stop(RestartCause::ManualRestart);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ((*result)["phase"], "stopped");
  EXPECT_EQ((*result)["desired"], "stopped");
  EXPECT_EQ(engine_.requests_for("aria2.saveSession").size(), 1u);
  EXPECT_EQ(engine_.requests_for("aria2.shutdown").size(), 1u);
  EXPECT_FALSE(engine::engine_process_present(*state_));
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }));
}

TEST_F(SupervisorTest, StopWithoutAnEngineStillPublishesStoppingAndStopped) {
  auto result = stop(RestartCause::ManualRestart);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(phases(), (std::vector<std::string>{"stopping", "stopped"}));
  EXPECT_TRUE(engine_.requests_for("aria2.shutdown").empty());
}

TEST_F(SupervisorTest, TheDatabaseResetStopsTheEngineForARelaunch) {
  engine::register_engine_supervisor_hooks(*app_);
  ASSERT_TRUE(ensure_running().has_value());
  auto* hook = app_->state<commands::DatabaseResetEngineStop>();
  ASSERT_NE(hook, nullptr);
  auto stopped = run(hook->request_stop(*app_));
  ASSERT_TRUE(stopped.has_value()) << stopped.error().to_string();
  EXPECT_EQ(snapshot().phase, EnginePhase::Stopped);
  EXPECT_EQ(snapshot().cause, RestartCause::AppRelaunch);
  EXPECT_FALSE(engine::engine_process_present(*state_));
}

TEST_F(SupervisorTest, AHungShutdownIsAbandonedAfterTwoSeconds) {
  ASSERT_TRUE(ensure_running().has_value());
  engine_.on("aria2.shutdown", ScriptedReply::result("OK").after(6000ms));
  EngineLogCapture logs;
  const auto began = std::chrono::steady_clock::now();
  auto result = stop();
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_GE(took, 2000ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_TRUE(
      logs.contains("engine_supervisor: graceful shutdown timed out; using process fallback"));
  EXPECT_FALSE(engine::engine_process_present(*state_));
}

TEST_F(SupervisorTest, AnEngineThatIgnoresTermIsKilledByTheStop) {
  write_fake_script({{"ignore_term", true}});
  ASSERT_TRUE(ensure_running().has_value());
  const pid_t pid = held_pid();
  ASSERT_TRUE(stop().has_value());
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 3s));
}

TEST_F(SupervisorTest, RestartStopsAndStartsWithItsCause) {
  ASSERT_TRUE(ensure_running().has_value());
  auto result = run(commands::engine_restart(*app_, RestartCause::SettingsChange));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ((*result)["cause"], "settingsChange");
  EXPECT_EQ(fake_starts().size(), 2u);
  auto all = phases();
  std::vector<std::string> second(all.begin() + 6, all.end());
  std::vector<std::string> expected{"stopping"};
  for (auto& p : start_phases()) expected.push_back(p);
  EXPECT_EQ(second, expected);
}

TEST_F(SupervisorTest, RecoverRuntimeStateClearsTheSessionAndStartsAfresh) {
  ASSERT_TRUE(ensure_running().has_value());
  write_file(data_dir() / "download.session", "http://example.com/old\n");
  write_file(data_dir() / "engine" / "state" / "dht.dat", "x");
  auto result = run(commands::engine_recover_runtime_state(*app_));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ((*result)["cause"], "sessionRecovery");
  auto all = transitions();
  std::vector<std::string> tail;
  for (std::size_t i = 6; i < all.size(); ++i) {
    tail.push_back(all[i]["phase"]);
    EXPECT_EQ(all[i]["cause"], "sessionRecovery");
  }
  std::vector<std::string> expected{"stopping", "cleaning"};
  for (auto& p : start_phases()) expected.push_back(p);
  EXPECT_EQ(tail, expected);
  EXPECT_EQ(read_file(data_dir() / "download.session"), "");
  EXPECT_FALSE(fs::exists(data_dir() / "engine" / "state" / "dht.dat"));
}

// --- cancellation -----------------------------------------------------------------

TEST_F(SupervisorTest, ALaterCancelEndsAStartThatIsProbing) {
  engine_.on("aria2.getVersion",
             ScriptedReply::result({{"product", "Vantoro"}, {"rpcVersion", "1.1.0"}}).after(400ms));
  auto start = std::async(std::launch::async, [&] { return ensure_running(); });
  ASSERT_TRUE(wait_for_phase(EnginePhase::Probing));
  auto cancelled = run(commands::engine_cancel(*app_));
  auto started = start.get();

  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(), "Engine operation cancelled");
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().to_string();
  EXPECT_EQ((*cancelled)["phase"], "stopped");
  EXPECT_EQ((*cancelled)["desired"], "stopped");
  EXPECT_EQ((*cancelled)["cause"], "userCancelled");
  EXPECT_FALSE(engine::engine_process_present(*state_));
  // The cancelled start published nothing after the stop began.
  const auto all = phases();
  EXPECT_EQ(all.back(), "stopped");
  EXPECT_EQ(std::count(all.begin(), all.end(), "running"), 0);
}

TEST_F(SupervisorTest, ALaterEnsureRunningSupersedesAnEarlierStart) {
  engine_.on_next("aria2.getVersion", ScriptedReply::error(1, "slow").after(300ms));
  auto first =
      std::async(std::launch::async, [&] { return ensure_running(RestartCause::Startup); });
  ASSERT_TRUE(wait_for_phase(EnginePhase::Probing));
  auto second = ensure_running(RestartCause::ManualRestart);
  auto earlier = first.get();
  ASSERT_FALSE(earlier.has_value());
  EXPECT_EQ(earlier.error().text(), "Engine operation cancelled");
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ((*second)["phase"], "running");
  EXPECT_EQ((*second)["operationId"], 2);
}

// --- recovery tasks --------------------------------------------------------------

TEST_F(SupervisorTest, ACrashOfTheRunningEngineRestartsItWithTheCrashShown) {
  ASSERT_TRUE(ensure_running().has_value());
  const auto before = transitions().size();
  ASSERT_EQ(::kill(held_pid(), SIGKILL), 0);
  ASSERT_TRUE(wait_until(
      [&] { return fake_starts().size() == 2 && snapshot().phase == EnginePhase::Running; }));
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
  write_fake_script({{"exit_after_ms", 400}, {"exit_code", 1}, {"stderr", {"boom"}}});
  auto first = ensure_running();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto snap = snapshot();
        return snap.phase == EnginePhase::Failed && snap.cause == RestartCause::RuntimeCrash;
      },
      20s));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(fake_starts().size(), 5u);
  const auto snap = snapshot();
  EXPECT_EQ(snap.phase, EnginePhase::Failed);
  ASSERT_TRUE(snap.failure.has_value());
  EXPECT_EQ(snap.failure->stage, engine::EngineStage::Runtime);
  EXPECT_EQ(snap.failure->message, "Engine exited unexpectedly with code 1");
  EXPECT_EQ(snap.failure->exit_code, 1);
  EXPECT_EQ(snap.failure->stderr_tail, std::vector<std::string>{"boom"});
}

TEST_F(SupervisorTest, ABindFailureWithoutAConflictLeavesTheEngineRunning) {
  EngineLogCapture logs;
  write_fake_script(
      {{"late_stdout",
        {{"after_ms", 600},
         {"line", "\x1b[31m[ERROR]\x1b[0m BtSetup.cc: Errors occurred while binding port"}}}});
  ASSERT_TRUE(ensure_running().has_value());
  ASSERT_TRUE(logs.wait_for("engine_supervisor: port conflict produced no configuration change"));
  EXPECT_EQ(snapshot().phase, EnginePhase::Running);
  EXPECT_EQ(fake_starts().size(), 1u);
}

TEST_F(SupervisorTest, ABindFailureOfATakenPortMovesItAndRestarts) {
  write_fake_script(
      {{"late_stdout",
        {{"after_ms", 900}, {"line", "listen on port failed: Address already in use"}}}});
  ASSERT_TRUE(ensure_running().has_value());
  // Another program takes the BitTorrent port (UDP only) after the start.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(bt_port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  ASSERT_TRUE(wait_until(
      [&] { return fake_starts().size() == 2 && snapshot().phase == EnginePhase::Running; }));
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
  ASSERT_TRUE(wait_until(
      [&] { return fake_starts().size() == 2 && snapshot().phase == EnginePhase::Running; }));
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
  std::vector<std::string> history_statuses() {
    auto& db = *app_->state<database::DatabaseState>();
    auto rows = run(database::list_history_records(db, std::nullopt));
    std::vector<std::string> out;
    for (auto& r : *rows) out.push_back(r.status);
    return out;
  }
};

TEST_F(AppExitTest, RemovesCompletedResultsInBatchesSavesTheSessionAndKills) {
  serve_stopped(stopped_tasks(300, 7));
  open_history_with_completed_row();
  ASSERT_TRUE(ensure_running().has_value());
  const pid_t pid = held_pid();
  EngineLogCapture logs;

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
  EXPECT_TRUE(logs.contains(
      "engine_supervisor: app exit prepared clear_completed=true removed_completed=300"));
  EXPECT_EQ(history_statuses(), std::vector<std::string>{"error"});
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }));
}

TEST_F(AppExitTest, SavesTheSessionEvenWhenRemovingResultsFailed) {
  serve_stopped(stopped_tasks(3, 0));
  engine_.on("aria2.removeDownloadResult", ScriptedReply::error(1, "busy"));
  open_history_with_completed_row();
  ASSERT_TRUE(ensure_running().has_value());
  EngineLogCapture logs;

  auto result = run(engine::engine_prepare_app_exit(*supervisor_, *app_, true));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(engine_.requests_for("aria2.saveSession").size(), 1u);
  EXPECT_TRUE(
      logs.contains("engine_supervisor: app exit preparation failed: Aria2 RPC error: Failed to "
                    "remove completed result 0000000000000001: busy"));
  EXPECT_FALSE(logs.contains("engine_supervisor: app exit prepared"));
  // The history keeps its rows while the engine still lists the results.
  EXPECT_EQ(history_statuses().size(), 2u);
  EXPECT_FALSE(engine::engine_process_present(*state_));
}

TEST_F(AppExitTest, WithoutClearingOnlyTheSessionIsSaved) {
  ASSERT_TRUE(ensure_running().has_value());
  EngineLogCapture logs;
  ASSERT_TRUE(run(engine::engine_prepare_app_exit(*supervisor_, *app_, false)).has_value());
  EXPECT_TRUE(engine_.requests_for("system.multicall").empty());
  EXPECT_EQ(engine_.requests_for("aria2.saveSession").size(), 1u);
  EXPECT_TRUE(logs.contains(
      "engine_supervisor: app exit prepared clear_completed=false removed_completed=0"));
}

TEST_F(AppExitTest, WithoutAnEngineTheCompletedHistoryIsStillCleared) {
  open_history_with_completed_row();
  ASSERT_TRUE(run(engine::engine_prepare_app_exit(*supervisor_, *app_, true)).has_value());
  EXPECT_EQ(engine_.request_count(), 0u);
  EXPECT_EQ(history_statuses(), std::vector<std::string>{"error"});
}

// --- commands ---------------------------------------------------------------------

TEST_F(SupervisorTest, CommandsReadTheSnapshotAndRefuseBadCauses) {
  commands::CommandTable table;
  commands::register_engine_commands(table);
  auto call = [&](std::string name, json args) {
    std::promise<commands::Reply> reply;
    commands::invoke_dispatcher(*app_, table,
                                {.command = name, .payload = args, .reply = [&](commands::Reply r) {
                                   reply.set_value(std::move(r));
                                 }});
    return reply.get_future().get();
  };
  auto state = call("engine_supervisor_state", json::object());
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(
      state->dump(),
      R"({"attempt":0,"cause":"initial","desired":"stopped","failure":null,"maxAttempts":5,"operationId":0,"phase":"stopped","revision":0})");
  for (const json& args : {json::object(), json{{"cause", "ManualRestart"}}}) {
    SCOPED_TRACE(args.dump());
    auto refused = call("engine_stop", args);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is_string());
  }
  EXPECT_TRUE(transitions().empty());
  auto stopped = call("engine_stop", {{"cause", "manualRestart"}});
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ((*stopped)["phase"], "stopped");
}

}  // namespace
}  // namespace kestrune::testing
