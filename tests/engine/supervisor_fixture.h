#pragma once
// The supervisor tests' fixture: an App with the engine states, the task
// service, short supervisor waits, a fake engine process and a scripted
// JSON-RPC side that answers as a healthy engine until a test says otherwise.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/engine.h"
#include "engine/engine_life_fixture.h"
#include "engine/supervisor.h"
#include "engine/task_service_fixture.h"
#include "services/config/runtime_config.h"
#include "services/slots.h"
#include "support/free_port.h"
#include "support/scripted_engine.h"

namespace kestrune::testing {

using namespace std::chrono_literals;
using engine::EnginePhase;
using engine::RestartCause;
using nlohmann::json;

inline constexpr std::string_view kSecret = "s3cret";
// The supervisor speaks HTTP POST; the event listener the WebSocket.
inline constexpr auto kHttp = ScriptedRequest::Transport::Http;

inline engine::SupervisorTimings supervisor_timings() {
  auto t = fast_timings();
  // The scripted engine holds the RPC port for the whole test, so the port
  // wait after every stop always runs to its end.
  t.port_release_wait = 30ms;
  t.exit_wait = 500ms;
  return t;
}

inline json all_required_methods() {
  json methods = json::array({"aria2.getVersion", "aria2.addUri", "system.multicall"});
  for (auto m : engine::kRequiredEngineMethods) methods.push_back(std::string(m));
  return methods;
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
  // Engine processes started so far (a start publishes "starting" once per
  // spawn). Counted here rather than by the fake engine, which a quick stop
  // may end before it has written its record.
  [[nodiscard]] std::size_t spawns() const {
    const auto all = phases();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), "starting"));
  }
  // Calls of `method` over HTTP POST (the supervisor's and the task service's).
  [[nodiscard]] std::size_t http_calls(std::string_view method) const {
    const auto all = engine_.requests_for(method);
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [](const ScriptedRequest& r) { return r.transport == kHttp; }));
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

inline std::vector<std::string> start_phases() {
  return {"preparing", "starting", "probing", "initializing", "stabilizing", "running"};
}

}  // namespace kestrune::testing
