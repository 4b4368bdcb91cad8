// The supervisor's operations with a real child process (the fake engine) and
// a scripted JSON-RPC side: start with its probe, contract and stability
// checks, retries, stop, restart, cancellation, and the engine commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "commands/database.h"
#include "commands/dispatcher.h"
#include "database/history_db.h"
#include "engine/supervisor_fixture.h"
#include "services/port_guard/port_guard.h"
#include "support/command_calls.h"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// --- start --------------------------------------------------------------------

TEST_F(SupervisorTest, EnsureRunningReachesRunningThroughEveryPhase) {
  // The first start of a fresh fixture. Both sides must cooperate: the fake process only has to
  // stay alive, while the scripted side answers the probe, the option call and the stability
  // checks.
  auto result = ensure_running();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ((*result)["phase"], "running");
  EXPECT_EQ((*result)["desired"], "running");
  EXPECT_EQ((*result)["cause"], "startup");
  EXPECT_EQ((*result)["failure"], nullptr);
  EXPECT_EQ(phases(), start_phases());
  // No retry and no second operation took part, so all events carry the same attempt and operation
  // number.
  for (const auto& t : transitions()) {
    EXPECT_EQ(t["attempt"], 1);
    EXPECT_EQ(t["operationId"], 1);
  }
  // The revision counts published changes from 0, so the six phases of one clean start leave it at
  // 6.
  EXPECT_EQ((*result)["revision"], 6);
  EXPECT_TRUE(engine::engine_process_present(*state_));

  // Every engine call carried the secret; the speed rule sent both limits as "0".
  for (const auto& r : engine_.requests()) {
    // requests() is not filtered by transport, so WebSocket calls are held to the same rule as
    // HTTP ones. The shape is asserted first because the next line indexes into params.
    ASSERT_TRUE(r.params.is_array() && !r.params.empty()) << r.method;
    EXPECT_EQ(r.params[0], "token:" + std::string(kSecret)) << r.method;
  }
  // The token takes params[0], which puts the options object at params[1]. Exactly one call is
  // expected for a start.
  const auto options = engine_.requests_for("aria2.changeGlobalOption");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].params[1],
            json({{"max-overall-download-limit", "0"}, {"max-overall-upload-limit", "0"}}));

  // A second ensure finds it running and changes nothing.
  auto again = ensure_running();
  ASSERT_TRUE(again.has_value());
  // An unchanged revision and an unchanged event count together show that the second call returned
  // the current state without publishing anything.
  EXPECT_EQ((*again)["revision"], 6);
  EXPECT_EQ(transitions().size(), 6u);
  EXPECT_EQ(spawns(), 1u);
}

// One broken engine: version and methods become the scripted replies, and message is the bare
// error text. The test adds the "Engine error: " prefix itself where a rendered form is compared.
struct ContractCase {
  std::string name;
  json version;
  json methods;
  std::string message;
};

TEST_F(SupervisorTest, RefusesAnEngineThatBreaksTheContract) {
  // The fixture appends the required methods after three others, so dropping the last element
  // removes the last required one, aria2.replaceBtWebSeeds. The empty list in the last case is
  // reported by aria2.finishMedia instead, so the error names the first missing method and not all
  // of them.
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
  // The cases share one app and one event list. Each begins from the Failed phase the previous one
  // left, which also shows that a failed supervisor accepts a new start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.on("aria2.getVersion", ScriptedReply::result(c.version));
    engine_.on("system.listMethods", ScriptedReply::result(c.methods));
    // Spawns and events add up over the cases, so each case compares against the counts taken
    // here. In the second case, for example, five spawns are already on record.
    const auto starts_before = spawns();
    const auto events_before = transitions().size();

    auto result = ensure_running();
    ASSERT_FALSE(result.has_value());
    // Reported once as an Engine error, never as "Engine error: Engine error: ...".
    EXPECT_EQ(result.error().kind(), AppError::Kind::Engine);
    EXPECT_EQ(result.error().text(), c.message);
    EXPECT_EQ(result.error().to_string(), "Engine error: " + c.message);

    const auto snap = snapshot();
    EXPECT_EQ(snap.phase, EnginePhase::Failed);
    // The limit is five attempts. A contract error counts as retryable, so the supervisor uses all
    // of them before it settles on Failed, and the flag stays true in the final failure.
    EXPECT_EQ(snap.attempt, 5u);
    ASSERT_TRUE(snap.failure.has_value());
    EXPECT_EQ(snap.failure->stage, engine::EngineStage::Probe);
    EXPECT_TRUE(snap.failure->retryable);
    EXPECT_EQ(snap.failure->message, "Engine error: " + c.message);
    // Five attempts, each engine stopped again; recovering before attempts 2 to 5.
    EXPECT_EQ(spawns() - starts_before, 5u);
    EXPECT_FALSE(engine::engine_process_present(*state_));
    std::vector<json> recovering;
    const auto all = transitions();
    // Starting at events_before keeps the recoveries of earlier cases out of the count.
    for (std::size_t i = events_before; i < all.size(); ++i) {
      if (all[i]["phase"] == "recovering") recovering.push_back(all[i]);
    }
    ASSERT_EQ(recovering.size(), 4u);
    // A recovering event already carries the number of the attempt about to begin, together with
    // the failure of the one that just ended. The first such event therefore says 2.
    EXPECT_EQ(recovering[0]["attempt"], 2);
    EXPECT_EQ(recovering[1]["failure"]["stage"], "probe");
  }
}

TEST_F(SupervisorTest, RetriesTheProbeUntilTheEngineAnswers) {
  // Queued replies are used up before the standing healthy one. Limiting them to HTTP keeps the
  // event listener's own aria2.getVersion call from consuming one, which would upset the count
  // below.
  for (int i = 0; i < 3; ++i)
    engine_.on_next("aria2.getVersion", ScriptedReply::error(1, "not yet").over(kHttp));
  auto result = ensure_running();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // Failed tries inside the probe do not use up an attempt: the same process is asked again, so
  // attempt stays 1 and there is one spawn.
  EXPECT_EQ((*result)["attempt"], 1);
  // Three failed tries, the successful one, and three stability checks (the
  // event listener's authorisation goes over the WebSocket).
  EXPECT_EQ(http_calls("aria2.getVersion"), 7u);
  EXPECT_EQ(spawns(), 1u);
}

TEST_F(SupervisorTest, AStabilityFailureStopsTheEngineAndTriesAgain) {
  // The order of the two queued replies picks the stage that fails. The good one satisfies the
  // probe, so the error meets the first stability check. Without the good one the probe would take
  // the error and simply try again.
  engine_.on_next(
      "aria2.getVersion",
      ScriptedReply::result({{"product", "Vantoro"}, {"rpcVersion", "1.1.0"}}).over(kHttp));
  engine_.on_next("aria2.getVersion", ScriptedReply::error(1, "flaky").over(kHttp));
  auto result = ensure_running();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // With the queue empty, the second attempt gets the standing healthy replies and succeeds.
  // Unlike a failed probe try, a failed stability check costs a whole attempt and a new process.
  EXPECT_EQ((*result)["attempt"], 2);
  EXPECT_EQ(spawns(), 2u);
  const auto all = transitions();
  const auto recovering = std::find_if(all.begin(), all.end(),
                                       [](const json& t) { return t["phase"] == "recovering"; });
  ASSERT_NE(recovering, all.end());
  EXPECT_EQ((*recovering)["failure"]["stage"], "stability");
  EXPECT_EQ((*recovering)["failure"]["retryable"], true);
  EXPECT_EQ((*recovering)["failure"]["message"], "Aria2 RPC error [1]: flaky");
}

// Probe pauses long enough (0.2 s to 1.6 s) that the engine's end is always
// seen between two tries.
engine::SupervisorTimings patient_probe_timings() {
  // Five tries have four pauses between them: 200, 400, 800 and 1600 ms. The short port and exit
  // waits of the fixture stay as they are.
  auto t = supervisor_timings();
  t.probe_pause_base = 200ms;
  return t;
}

// The timings go in through the constructor because the base fixture hands them on while it is
// being built. TEST_F needs the default constructor.
class ProbeExitTest : public SupervisorTest {
 protected:
  ProbeExitTest() : SupervisorTest(patient_probe_timings()) {}
};

TEST_F(ProbeExitTest, AnEngineThatExitsDuringTheProbeNamesItsLastErrorLine) {
  // Whatever answers on the port is not the engine that exited.
  engine_.on("aria2.getVersion", ScriptedReply::error(1, "Connection refused"));
  // stderr_lines serves twice: the fake engine prints these lines, and the failure's stderr_tail
  // must equal them.
  struct Case {
    std::string name;
    json stderr_lines;
    std::string message;
  };
  const Case cases[] = {
      {"with standard error",
       json::array({"[WARN] first", "Failed to load session /d/download.session: Is a directory"}),
       "Engine error: Engine exited during the start probe: Failed to load session "
       "/d/download.session: Is a directory"},
      {"silent", json::array(),
       "Engine error: Engine exited during the start probe without an error message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before the start so that each of the attempts spawns a process that exits at once
    // with code 1.
    write_fake_script({{"exit_after_ms", 0}, {"exit_code", 1}, {"stderr", c.stderr_lines}});
    const auto calls_before = http_calls("aria2.getVersion");
    auto result = ensure_running();
    ASSERT_FALSE(result.has_value());
    const auto snap = snapshot();
    EXPECT_EQ(snap.phase, EnginePhase::Failed);
    ASSERT_TRUE(snap.failure.has_value());
    EXPECT_EQ(snap.failure->stage, engine::EngineStage::Probe);
    EXPECT_TRUE(snap.failure->retryable);
    // Only the last line of standard error goes into the message, so "[WARN] first" is absent here
    // but still present in the tail checked next. With no output, the message says so instead.
    EXPECT_EQ(snap.failure->message, c.message);
    EXPECT_EQ(snap.failure->stderr_tail, c.stderr_lines.get<std::vector<std::string>>());
    // Each attempt ended at the first try after the exit, not after five.
    EXPECT_LT(http_calls("aria2.getVersion") - calls_before, 5u * 5u);
  }
}

TEST_F(SupervisorTest, AnInitializationFailureStopsTheEngineWithoutRetry) {
  // A standing reply rather than a queued one: a second attempt would fail as well, so the single
  // spawn below proves that none was made. The probe has passed by this point, since its replies
  // are still the healthy ones.
  engine_.on("aria2.changeGlobalOption", ScriptedReply::error(1, "bad option"));
  auto result = ensure_running();
  ASSERT_FALSE(result.has_value());
  const auto snap = snapshot();
  EXPECT_EQ(snap.phase, EnginePhase::Failed);
  EXPECT_EQ(snap.failure->stage, engine::EngineStage::Initialization);
  EXPECT_FALSE(snap.failure->retryable);
  EXPECT_EQ(spawns(), 1u);
  EXPECT_FALSE(engine::engine_process_present(*state_));
}

TEST_F(SupervisorTest, ASpawnFailureEndsAtTheFirstAttempt) {
  ::setenv(std::string(engine::kEnginePathEnv).c_str(), (tmp_.path() / "missing").c_str(), 1);
  auto result = ensure_running();
  ASSERT_FALSE(result.has_value());
  // Only the start of the text is fixed by this test; the rest is printed if the check fails.
  EXPECT_TRUE(result.error().text().starts_with("Failed to spawn Vantoro: "))
      << result.error().text();
  const auto snap = snapshot();
  EXPECT_EQ(snap.phase, EnginePhase::Failed);
  EXPECT_EQ(snap.attempt, 1u);
  EXPECT_EQ(snap.failure->stage, engine::EngineStage::Spawn);
  // "starting" is published before the outcome of the spawn is known, so it appears although no
  // process ever ran. Neither "probing" nor "recovering" follows. spawns() would count 1 here for
  // the same reason.
  EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "starting", "failed"}));
}

TEST_F(SupervisorTest, EnsureRunningStartsAnEngineWhoseProcessIsGoneWithoutAStop) {
  ASSERT_TRUE(ensure_running().has_value());
  // The process goes away unnoticed: its end is stale, so no crash recovery runs.
  state_->next_generation();
  // The generation moved on before the kill, so the exit belongs to an older one. Taking the child
  // out leaves the supervisor without a process while its phase is untouched.
  auto gone = state_->take_child();
  ASSERT_TRUE(gone->kill().has_value());
  // This mismatch is the point of the test: the phase still says Running, so a start that trusted
  // the phase alone would return without doing anything.
  ASSERT_EQ(snapshot().phase, EnginePhase::Running);

  auto result = ensure_running(RestartCause::ManualRestart);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  const auto all = phases();
  // The first start published six phases, so the second one begins at index 6. The comparison also
  // rules out a "stopping" or "recovering" in between, as there was no process to stop.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 6, all.end()), start_phases());
  EXPECT_EQ(spawns(), 2u);
  EXPECT_TRUE(engine::engine_process_present(*state_));
}

// The held engine must end by its SIGTERM within the exit wait: a SIGKILLed one
// can still hold its port for a moment after the fixture's short port wait.
class SupervisorHeldEngineTest : public SupervisorTest {
 protected:
  // Static because it is called for the base constructor's argument, before the object exists.
  static engine::SupervisorTimings timings() {
    auto t = supervisor_timings();
    // This is an upper limit, not a delay: a process that ends on SIGTERM ends the wait early.
    t.exit_wait = 10s;
    return t;
  }
  SupervisorHeldEngineTest() : SupervisorTest(timings()) {}
};

TEST_F(SupervisorHeldEngineTest, AHeldEngineIsStoppedBeforeItsPortsAreReconciled) {
  // The engine holds its BitTorrent port, as the real one does.
  write_fake_script({{"hold_udp_port", bt_port_}});
  ASSERT_TRUE(ensure_running().has_value());
  const pid_t first = held_pid();
  // Running depends on the scripted replies, not on the fake process, so that phase can be reached
  // before the process has bound its port. Without this wait the later start might find the port
  // free and prove nothing.
  ASSERT_TRUE(wait_until([&] { return !port_guard::udp_port_free(bt_port_); }));

  // Phase failed while the process is still held (as after a stop that failed).
  const auto op = engine::begin_engine_operation(*supervisor_, false);
  // The phase is set by hand under a fresh operation id, which is released before ensure_running
  // takes one of its own. The child stays in place, so phase and process disagree.
  engine::set_engine_state(*supervisor_, *app_, op.id, EnginePhase::Failed, 0,
                           RestartCause::Startup, std::nullopt);
  engine::release_engine_operation(*supervisor_, op.id);

  auto result = ensure_running();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ((*result)["phase"], "running");
  EXPECT_EQ(spawns(), 2u);
  EXPECT_NE(held_pid(), first);
  // The old process is already gone when the start returns, so no polling is needed here.
  EXPECT_FALSE(process_alive(first));
  // The old engine's own port was not taken for a conflict and moved away.
  EXPECT_EQ(preferences()["listenPort"], bt_port_);
  EXPECT_TRUE(shell_->events_named("port-auto-switched").empty());
}

// --- stop, restart, recovery ----------------------------------------------------

TEST_F(SupervisorTest, StopShutsTheEngineDownAndLeavesNoProcess) {
  ASSERT_TRUE(ensure_running().has_value());
  const pid_t pid = held_pid();
  auto result = stop(RestartCause::ManualRestart);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ((*result)["phase"], "stopped");
  EXPECT_EQ((*result)["desired"], "stopped");
  // The session is saved and the shutdown requested once each, although the fake process itself
  // never sees these calls: they go to the scripted side.
  EXPECT_EQ(engine_.requests_for("aria2.saveSession").size(), 1u);
  EXPECT_EQ(engine_.requests_for("aria2.shutdown").size(), 1u);
  EXPECT_FALSE(engine::engine_process_present(*state_));
  // The check before this one reads the supervisor's own record; this one asks about the process
  // itself, and polls to allow for a short delay.
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }));
}

TEST_F(SupervisorTest, StopWithoutAnEngineStillPublishesStoppingAndStopped) {
  auto result = stop(RestartCause::ManualRestart);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(phases(), (std::vector<std::string>{"stopping", "stopped"}));
  // The scripted side would have answered a shutdown call, so its absence shows that the stop
  // skips the RPC when it holds no process.
  EXPECT_TRUE(engine_.requests_for("aria2.shutdown").empty());
}

TEST_F(SupervisorTest, TheDatabaseResetStopsTheEngineForARelaunch) {
  // The fixture does not set up the database state, so the test adds it before calling a database
  // command.
  app_->emplace<database::DatabaseState>(app_->runtime());
  commands::CommandTable table;
  commands::register_database_commands(table);
  ASSERT_TRUE(ensure_running().has_value());
  EXPECT_EQ(testing::call_command_ok(*app_, table, "database_reset", json::object()),
            json(nullptr));
  EXPECT_EQ(snapshot().phase, EnginePhase::Stopped);
  // The cause differs from the ManualRestart that the fixture's stop() uses by default, so it must
  // come from the reset command.
  EXPECT_EQ(snapshot().cause, RestartCause::AppRelaunch);
  EXPECT_FALSE(engine::engine_process_present(*state_));
}

TEST_F(SupervisorTest, AHungShutdownIsAbandonedAfterTwoSeconds) {
  ASSERT_TRUE(ensure_running().has_value());
  // Set after the start, and longer than the upper bound checked below: a stop that waited for the
  // reply would take at least 6 s and fail the test.
  engine_.on("aria2.shutdown", ScriptedReply::result("OK").after(6000ms));
  CapturedLog logs;
  const auto began = std::chrono::steady_clock::now();
  auto result = stop();
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // The lower bound shows that the shutdown call was given its two seconds. The upper one leaves
  // 2.5 s for the fixture's exit wait of 500 ms, its port wait of 30 ms and a slow machine.
  EXPECT_GE(took, 2000ms);
  EXPECT_LT(took, 4500ms);
  EXPECT_TRUE(logs.contains_prefix(
      "engine_supervisor: graceful shutdown timed out; using process fallback"));
  EXPECT_FALSE(engine::engine_process_present(*state_));
}

TEST_F(SupervisorTest, AnEngineThatIgnoresTermIsKilledByTheStop) {
  // The option must be in the script before the spawn. With SIGTERM ignored and the shutdown call
  // reaching only the scripted side, the process can end only by a kill.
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
  EXPECT_EQ(spawns(), 2u);
  auto all = phases();
  // Skips the six phases of the first start. A restart goes from "stopping" straight to
  // "preparing", with no "stopped" event between them.
  std::vector<std::string> second(all.begin() + 6, all.end());
  std::vector<std::string> expected{"stopping"};
  for (auto& p : start_phases()) expected.push_back(p);
  EXPECT_EQ(second, expected);
}

TEST_F(SupervisorTest, RecoverRuntimeStateClearsTheSessionAndStartsAfresh) {
  ASSERT_TRUE(ensure_running().has_value());
  // Both files are written while the engine runs, so what removes their contents must be the
  // recovery and not the first start.
  write_file(data_dir() / "download.session", "http://example.com/old\n");
  write_file(data_dir() / "engine" / "state" / "dht.dat", "x");
  auto result = run(commands::engine_recover_runtime_state(*app_));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ((*result)["cause"], "sessionRecovery");
  auto all = transitions();
  std::vector<std::string> tail;
  // Index 6 is the first event after the initial start. From there on the stop, the cleaning and
  // the new start all carry the recovery's cause.
  for (std::size_t i = 6; i < all.size(); ++i) {
    tail.push_back(all[i]["phase"]);
    EXPECT_EQ(all[i]["cause"], "sessionRecovery");
  }
  std::vector<std::string> expected{"stopping", "cleaning"};
  for (auto& p : start_phases()) expected.push_back(p);
  EXPECT_EQ(tail, expected);
  // The two files are checked differently: the session must read as empty, while the state file
  // must no longer exist.
  EXPECT_EQ(read_file(data_dir() / "download.session"), "");
  EXPECT_FALSE(fs::exists(data_dir() / "engine" / "state" / "dht.dat"));
}

// --- cancellation -----------------------------------------------------------------

TEST_F(SupervisorTest, ALaterCancelEndsAStartThatIsProbing) {
  // The delay holds the start in its probe for at least 400 ms, which gives the cancel time to
  // arrive in the middle of it.
  engine_.on("aria2.getVersion",
             ScriptedReply::result({{"product", "Vantoro"}, {"rpcVersion", "1.1.0"}}).after(400ms));
  // ensure_running blocks until its operation ends, so it runs on a second thread while this one
  // cancels.
  auto start = std::async(std::launch::async, [&] { return ensure_running(); });
  ASSERT_TRUE(wait_for_phase(EnginePhase::Probing));
  auto cancelled = run(commands::engine_cancel(*app_));
  auto started = start.get();

  // The cancelled start reports an error to its own caller, while the cancel itself succeeds with
  // the stopped state.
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
  // The late error keeps the first start in its probe; later calls get the healthy reply at once.
  engine_.on_next("aria2.getVersion", ScriptedReply::error(1, "slow").after(300ms));
  auto first =
      std::async(std::launch::async, [&] { return ensure_running(RestartCause::Startup); });
  // Waiting for the probe makes sure that the first start owns operation 1 before the second call
  // begins. Otherwise the two could begin in either order.
  ASSERT_TRUE(wait_for_phase(EnginePhase::Probing));
  auto second = ensure_running(RestartCause::ManualRestart);
  auto earlier = first.get();
  ASSERT_FALSE(earlier.has_value());
  EXPECT_EQ(earlier.error().text(), "Engine operation cancelled");
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ((*second)["phase"], "running");
  // The newer call takes operation 2 and finishes with it; the older one ends with the
  // cancellation error and does not share the result.
  EXPECT_EQ((*second)["operationId"], 2);
}

// --- commands ---------------------------------------------------------------------

TEST_F(SupervisorTest, CommandsReadTheSnapshotAndRefuseBadCauses) {
  commands::CommandTable table;
  commands::register_engine_commands(table);
  // Turns the dispatcher's callback into a plain return value. The callback holds a reference to
  // the local promise, which stays valid because get() blocks until the reply has arrived.
  auto call = [&](std::string name, json args) {
    std::promise<commands::Reply> reply;
    commands::invoke_dispatcher(*app_, table,
                                {.command = name, .payload = args, .reply = [&](commands::Reply r) {
                                   reply.set_value(std::move(r));
                                 }});
    return reply_as_tree(reply.get_future().get());
  };
  auto state = call("engine_supervisor_state", json::object());
  ASSERT_TRUE(state.has_value());
  // The text comparison fixes the field names and values of an untouched supervisor. It can rely
  // on the order because nlohmann::json sorts object keys.
  EXPECT_EQ(
      state->dump(),
      R"({"attempt":0,"cause":"initial","desired":"stopped","failure":null,"maxAttempts":5,"operationId":0,"phase":"stopped","revision":0})");
  // One call lacks the cause and the other has the wrong case: the accepted spelling is
  // "manualRestart", as used below.
  for (const json& args : {json::object(), json{{"cause", "ManualRestart"}}}) {
    SCOPED_TRACE(args.dump());
    auto refused = call("engine_stop", args);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is_string());
  }
  // A refused command must not begin an operation, so no event may exist before the valid stop.
  EXPECT_TRUE(transitions().empty());
  auto stopped = call("engine_stop", {{"cause", "manualRestart"}});
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ((*stopped)["phase"], "stopped");
}

}  // namespace
}  // namespace kestrune::testing
