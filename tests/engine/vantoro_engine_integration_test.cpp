// The engine life cycle end to end with the real engine: vantoro over aria2c,
// downloading from a local HTTP server.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "aria2/rpc.h"
#include "commands/engine.h"
#include "database/history_db.h"
#include "engine/engine_life_fixture.h"
#include "engine/task_service_fixture.h"
#include "services/config/runtime_config.h"
#include "services/port_guard/port_guard.h"
#include "services/slots.h"
#include "support/free_port.h"
#include "support/http_server.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using engine::EnginePhase;
using engine::RestartCause;
using nlohmann::json;

// Starts from the default-constructed timings and overrides one field, so the other waits follow
// any change made to the defaults.
engine::SupervisorTimings real_engine_timings() {
  engine::SupervisorTimings t;  // the production waits, but for the restart's port wait
  t.port_release_wait = 1000ms;
  return t;
}

// Each test gets its own app, ports and stores from the constructor, but no engine: a test starts
// one itself with ensure_running(), which lets it change preferences or occupy a port first.
class VantoroEngineTest : public EngineLifeTest {
 protected:
  // The engine path variable is cleared so that a value inherited from the caller's environment
  // cannot reach the test.
  VantoroEngineTest() : EngineLifeTest(real_engine_timings(), engine::engine_listener_owner) {
    ::unsetenv(std::string(engine::kEnginePathEnv).c_str());
    services::register_service_slots(*app_);
    app_->emplace<config::RuntimeConfigState>();
    // Must come before call() is used: engine_client() dereferences the client registered here.
    install_task_service(*app_);
    rpc_port_ = free_tcp_udp_port();
    bt_port_ = free_tcp_udp_port();
    // The BitTorrent port goes both here as listenPort and into the system store as listen-port;
    // keep the two equal, since the stop test checks that bt_port_ is free again.
    set_preferences({{"rpcListenPort", rpc_port_},
                     {"listenPort", bt_port_},
                     {"ed2kListenPort", 0},
                     {"ed2kUdpListenPort", 0},
                     {"btPeerBlocklistEnabled", false}});
    auto system = config::open_store(*app_, config::kSystemStore);
    (*system)->set("dir", downloads().string());
    (*system)->set("listen-port", std::to_string(bt_port_));
    // Nothing leaves the machine: no DHT, no local peer discovery, no port mapping.
    (*system)->set("enable-dht", "false");
    (*system)->set("bt-enable-lpd", "false");
    (*system)->set("bt-port-mapping", "false");
    (*system)->set("max-concurrent-downloads", "16");
    // EXPECT, not ASSERT: the ASSERT macros return from the enclosing function, which a
    // constructor does not allow.
    EXPECT_TRUE((*system)->save().has_value());
  }

  // Covers tests that end with the engine up, including those a failed ASSERT cuts short. It runs
  // before the base class is destroyed, so the supervisor, state and app it uses still exist.
  ~VantoroEngineTest() override {
    // Stop the engine the test left running (and with it aria2c).
    if (engine::engine_process_present(*state_)) {
      (void)run(engine::engine_request_stop(*supervisor_, *app_, RestartCause::AppExit, false));
    }
  }

  [[nodiscard]] fs::path downloads() const { return tmp_.path() / "downloads"; }

  // Blocks until the engine answers or the call fails. T is the type the result is read as: json
  // for an object, std::string for a plain value such as a gid. The client is looked up on every
  // call, so the same helper serves before and after a restart.
  template <class T>
  Result<T> call(std::string method, json params = json::array()) {
    return run(aria2::json_rpc_call<T>(engine_client(*app_), method, std::move(params)));
  }

  Result<json> ensure_running() {
    return run(commands::engine_ensure_running(*app_, RestartCause::Startup));
  }

  [[nodiscard]] engine::EngineStateSnapshot snapshot() const {
    return engine::engine_state_snapshot(*supervisor_);
  }
  // Gives -1 while no child is held, so a waiting test must check for a positive value as well as
  // for a change.
  pid_t held_pid() {
    auto child = state_->child();
    return child ? static_cast<pid_t>(child->pid()) : -1;
  }

  std::uint16_t rpc_port_ = 0;
  std::uint16_t bt_port_ = 0;
};

TEST_F(VantoroEngineTest, EnsureRunningReachesRunningAndStopLeavesNothingBehind) {
  auto result = ensure_running();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ((*result)["phase"], "running");
  EXPECT_EQ((*result)["failure"], nullptr);

  std::vector<std::string> phases;
  for (const auto& e : shell_->events_named("engine-state-changed"))
    phases.push_back(e.payload["phase"]);
  // Compares the whole list, so a missing, repeated or reordered phase fails as well as a wrong
  // one.
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "starting", "probing", "initializing",
                                              "stabilizing", "running"}));
  // The engine answers with the secret the start generated and saved.
  const auto secret = preferences()["rpcSecret"];
  ASSERT_TRUE(secret.is_string());
  EXPECT_FALSE(secret.get<std::string>().empty());
  auto version = call<json>("getVersion");
  ASSERT_TRUE(version.has_value()) << version.error().to_string();
  EXPECT_EQ((*version)["product"], "Vantoro");

  // Taken before the stop, because held_pid() gives -1 once the child is released.
  const pid_t pid = held_pid();
  auto stopped = run(commands::engine_stop(*app_, RestartCause::ManualRestart));
  ASSERT_TRUE(stopped.has_value()) << stopped.error().to_string();
  EXPECT_EQ((*stopped)["phase"], "stopped");
  EXPECT_FALSE(engine::engine_process_present(*state_));
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 5s));
  // vantoro and its aria2c let go of the RPC and BitTorrent ports.
  EXPECT_TRUE(wait_until(
      [&] {
        // The BitTorrent port is checked for both TCP and UDP, the RPC port for TCP alone.
        return port_guard::tcp_port_free(rpc_port_) && port_guard::tcp_port_free(bt_port_) &&
               port_guard::udp_port_free(bt_port_);
      },
      5s));
}

// What a program that takes the engine's port would answer: an engine's reply.
void pose_as_engine(HttpServer& impostor) {
  impostor.handle("/jsonrpc", [](const HttpRequestRecord&) {
    return HttpReply{.status = 200,
                     .headers = {{"Content-Type", "application/json"}},
                     .body = R"({"jsonrpc":"2.0","id":1,"result":{"product":"Vantoro",)"
                             R"("rpcVersion":"1.1.0","version":"1.36.0"}})"};
  });
}

TEST_F(VantoroEngineTest, AfterAStopEngineCallsNeverReachWhoeverTakesThePort) {
  ASSERT_TRUE(ensure_running().has_value());
  // Shows that the client works before the stop, so the refusals below can be put down to the stop
  // and not to a client that was never set up.
  ASSERT_TRUE(call<json>("getVersion").has_value());
  auto stopped = run(commands::engine_stop(*app_, RestartCause::ManualRestart));
  ASSERT_TRUE(stopped.has_value()) << stopped.error().to_string();
  // The impostor binds this same port next, so the engine must have let go of it first.
  ASSERT_TRUE(wait_until([&] { return port_guard::tcp_port_free(rpc_port_); }, 5s));

  HttpServer impostor(1, rpc_port_);
  pose_as_engine(impostor);
  for (const char* method : {"getVersion", "tellActive", "getGlobalStat"}) {
    SCOPED_TRACE(method);
    auto answer = call<json>(method);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), aria2::kEngineNotRunning);
  }
  // Counting connections is stricter than looking at requests: a connection that was opened and
  // closed without sending anything would show here too.
  EXPECT_EQ(impostor.connection_count(), 0u);
  EXPECT_TRUE(impostor.requests().empty());
}

TEST_F(VantoroEngineTest, AForeignListenerOnTheRpcPortIsNeverProbedWithTheSecret) {
  // Moving the RPC port is off, so the start must face the program holding it.
  auto prefs = preferences();
  // Edits the preferences as read and writes them back whole, so the ports set by the constructor
  // stay in force.
  prefs["portConflictRecovery"] = {{"rpc", false}};
  set_preferences(prefs);
  HttpServer impostor(1, rpc_port_);
  pose_as_engine(impostor);

  auto started = ensure_running();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(snapshot().phase, EnginePhase::Failed);
  EXPECT_EQ(impostor.connection_count(), 0u);
  EXPECT_TRUE(impostor.requests().empty());
  auto answer = call<json>("getVersion");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text(), aria2::kEngineNotRunning);
}

TEST_F(VantoroEngineTest, AKilledEngineIsRestartedAndTheDownloadCompletesFromTheSession) {
  HttpServer server;
  std::string body(1536 * 1024, '\0');
  // Repeats a to z (byte 25 is 'z', byte 26 is 'a' again), so data resumed at a wrong offset shows
  // in the final comparison unless the shift is a multiple of 26.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  server.serve_slow("/big.bin", body, 384 * 1024);

  ASSERT_TRUE(ensure_running().has_value());
  auto gid = call<std::string>(
      "addUri", json::array({json::array({server.url("/big.bin")}), json{{"split", "1"}}}));
  ASSERT_TRUE(gid.has_value()) << gid.error().to_string();
  ASSERT_TRUE(wait_until([&] {
    auto status = call<json>("tellStatus", json::array({*gid, json::array({"completedLength"})}));
    // The engine reports lengths as decimal strings, hence stoll. Waiting for more than 102400 of
    // the 1572864 bytes makes sure the kill hits a download that has already begun.
    return status && std::stoll((*status)["completedLength"].get<std::string>()) > 100 * 1024;
  }));
  // The engine saves its session every few seconds; save it now rather than wait.
  ASSERT_TRUE(call<std::string>("saveSession").has_value());

  const pid_t first = held_pid();
  // SIGKILL cannot be caught, so the engine gets no chance to save anything on its way out; the
  // restart has just the session saved above.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto snap = snapshot();
        // All three conditions are needed: between crash and restart the pid is -1, which already
        // differs from the first, and the phase may still read Running before the crash is
        // noticed.
        return held_pid() != first && held_pid() > 0 && snap.phase == EnginePhase::Running;
      },
      30s));
  EXPECT_EQ(snapshot().cause, RestartCause::RuntimeCrash);

  ASSERT_TRUE(wait_until(
      [&] {
        // Asks with the gid from before the kill, so the restarted engine must know the download
        // under its old identity, not as a new one.
        auto status = call<json>("tellStatus", json::array({*gid, json::array({"status"})}));
        return status && (*status)["status"] == "complete";
      },
      30s));
  EXPECT_EQ(read_file(downloads() / "big.bin"), body);
}

TEST_F(VantoroEngineTest, AppExitRemovesCompletedResultsInBatches) {
  HttpServer server;
  server.serve_bytes("/small.bin", "tiny");
  app_->emplace<database::DatabaseState>(*runtime_);  // registered, never opened
  ASSERT_TRUE(ensure_running().has_value());
  constexpr int kDownloads = 260;
  json calls = json::array();
  for (int i = 0; i < kDownloads; ++i) {
    // Each download gets its own output name, f0.bin to f259.bin, because they all fetch the same
    // URL into one folder.
    calls.push_back({{"methodName", "aria2.addUri"},
                     {"params", json::array({json::array({server.url("/small.bin")}),
                                             json{{"out", "f" + std::to_string(i) + ".bin"}}})}});
  }
  // Uses the raw call because the method is system.multicall; the nested calls spell out their
  // aria2. prefix themselves. The parameter list holds one element, the array of 260 calls.
  auto added = run(aria2::json_rpc_call_raw<json>(engine_client(*app_), "system.multicall",
                                                  json::array({calls})));
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  ASSERT_TRUE(wait_until(
      [&] {
        auto stat = call<json>("getGlobalStat");
        // numStopped is a string, so it is compared with "260". A successful multicall can still
        // carry errors for single calls; this count shows that every download was really added and
        // has ended.
        return stat && (*stat)["numStopped"] == std::to_string(kDownloads);
      },
      60s));

  // Capturing starts just before the exit, so the lines searched below come from the exit and not
  // from the start.
  CapturedLog logs;
  const pid_t pid = held_pid();
  auto exited = run(engine::engine_prepare_app_exit(*supervisor_, *app_, true));
  ASSERT_TRUE(exited.has_value()) << exited.error().to_string();
  std::string supervisor_lines;
  for (const auto& r : logs.records()) {
    if (r.message.starts_with("engine_supervisor:")) supervisor_lines += r.message + "\n";
  }
  // The 260 in this text is written out by hand and must change together with kDownloads.
  EXPECT_NE(supervisor_lines.find(
                "engine_supervisor: app exit prepared clear_completed=true removed_completed=260"),
            std::string::npos)
      << supervisor_lines;
  EXPECT_FALSE(engine::engine_process_present(*state_));
  // The killed engine has ended by the time the exit is prepared: the program
  // that ends next leaves no engine behind, not even one still dying.
  EXPECT_FALSE(process_alive(pid));
}

}  // namespace
}  // namespace kestrune::testing
