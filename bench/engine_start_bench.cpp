// Time from engine_ensure_running to phase running with the real engine
// (vantoro over aria2c), split by the phases the start publishes:
//   spawn      starting -> probing       (configuration written, process started)
//   probe      probing -> initializing   (getVersion and listMethods answered, with retries)
//   init       initializing -> stabilizing (runtime services start: options synced)
//   stability  stabilizing -> running    (three checks 500 ms apart, by design)
// plus `prepare` (preparing -> starting: port reconciliation). Each iteration
// stops the engine again outside the timed region. The production waits are used.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "app/app.h"
#include "app/runtime.h"
#include "commands/engine.h"
#include "engine/lifecycle.h"
#include "engine/state.h"
#include "engine/supervisor.h"
#include "engine/task_service_fixture.h"
#include "services/config/runtime_config.h"
#include "services/config/store.h"
#include "services/port_guard/port_guard.h"
#include "services/slots.h"
#include "support/fixtures.h"
#include "support/free_port.h"
#include "support/recording_shell.h"

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;

// Notes when each phase was published.
class TimingShell : public kestrune::testing::RecordingShell {
 public:
  using RecordingShell::RecordingShell;
  // The phase time is taken before the event is passed to RecordingShell, so the recorder's own
  // work falls into the next span. The inner block frees the lock before that call. A phase
  // published twice keeps its last time, since the map entry is overwritten.
  Result<void> emit(std::string_view event, const nlohmann::json& payload) override {
    if (event == "engine-state-changed") {
      std::lock_guard lk(mutex_);
      seen_[payload["phase"].get<std::string>()] = Clock::now();
    }
    return RecordingShell::emit(event, payload);
  }
  // Run before each start, so that a time left from the previous iteration cannot stand in for a
  // phase the new start did not publish.
  void reset() {
    std::lock_guard lk(mutex_);
    seen_.clear();
  }
  // Both phases must have been noted since the last reset, otherwise at() throws instead of giving
  // a false span. With "preparing" at 100 ms and "starting" at 112 ms the result is 12.0.
  double between(const std::string& from, const std::string& to) {
    std::lock_guard lk(mutex_);
    return std::chrono::duration<double, std::milli>(seen_.at(to) - seen_.at(from)).count();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> seen_;
};

// One app and one data directory serve all the starts; just the engine process is new each time.
// The engine path variable is cleared first, so a value inherited from the environment cannot put
// another engine in place.
void BM_EngineStartToRunning(benchmark::State& state) {
  ::unsetenv(std::string(engine::kEnginePathEnv).c_str());
  kestrune::testing::TempDir dir;
  Runtime runtime(2, 2);
  TimingShell shell(ShellPaths::under(dir.path(), kestrune::testing::test_resource_dir()));
  App app(shell, runtime);
  auto& supervisor = app.emplace<engine::EngineSupervisor>();
  app.emplace<engine::EngineState>();
  services::register_service_slots(app);
  app.emplace<config::RuntimeConfigState>();
  kestrune::testing::install_task_service(app);
  // The same port goes into both stores below, as a number under listenPort and as a string under
  // listen-port, and the two have to agree.
  const std::uint16_t bt = kestrune::testing::free_tcp_udp_port();
  {
    auto config = config::open_store(app, config::kConfigStore);
    (*config)->set("preferences", {{"rpcListenPort", kestrune::testing::free_tcp_udp_port()},
                                   {"listenPort", bt},
                                   {"ed2kListenPort", 0},
                                   {"ed2kUdpListenPort", 0},
                                   {"btPeerBlocklistEnabled", false}});
    (void)(*config)->save();
    auto system = config::open_store(app, config::kSystemStore);
    (*system)->set("dir", (dir.path() / "downloads").string());
    (*system)->set("listen-port", std::to_string(bt));
    (*system)->set("enable-dht", "false");
    (*system)->set("bt-enable-lpd", "false");
    (*system)->set("bt-port-mapping", "false");
    (void)(*system)->save();
  }

  double prepare = 0, spawn = 0, probe = 0, init = 0, stability = 0;
  for (auto _ : state) {
    shell.reset();
    auto started =
        runtime.block_on(commands::engine_ensure_running(app, engine::RestartCause::ManualRestart));
    // Reading the spans and stopping the engine both happen with the clock paused.
    state.PauseTiming();
    if (!started) {
      state.SkipWithError(started.error().to_string().c_str());
      break;
    }
    // Reached after a successful start only, because between() needs all six phases. The five
    // spans adjoin, so their sum covers preparing to running.
    prepare += shell.between("preparing", "starting");
    spawn += shell.between("starting", "probing");
    probe += shell.between("probing", "initializing");
    init += shell.between("initializing", "stabilizing");
    stability += shell.between("stabilizing", "running");
    (void)runtime.block_on(
        engine::engine_request_stop(supervisor, app, engine::RestartCause::ManualRestart, false));
    // block_on has waited for the stop request by now, so the next timed start does not overlap
    // it.
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["prepare_ms"] = prepare / n;
  state.counters["spawn_ms"] = spawn / n;
  state.counters["probe_ms"] = probe / n;
  state.counters["init_ms"] = init / n;
  state.counters["stability_ms"] = stability / n;
  runtime.shutdown();
}
// Real time is needed because much of the start is spent waiting for the engine process, which
// this thread's CPU time would leave out.
BENCHMARK(BM_EngineStartToRunning)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
