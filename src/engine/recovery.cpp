/*
 * Turns three kinds of engine trouble (a crash, a port conflict, an unresponsive RPC) into a
 * restart through engine_restart_op. Each has a function that starts a coroutine on the run time
 * and returns without waiting for it. The coroutine first checks that the engine is still wanted
 * and ends quietly if not. Crashes are also counted, and once their budget is spent the failure is
 * published as final instead of restarting.
 */
#include "engine/recovery.h"

#include <fmt/format.h>

#include <chrono>

#include "app/app.h"
#include "app/log.h"
#include "app/runtime.h"
#include "engine/state.h"
#include "engine/supervisor.h"
#include "services/port_guard/port_guard.h"
#include "services/slots.h"

namespace kestrune::engine {
namespace {

void log_restart_failure(std::string_view what, const AppError& error) {
  if (is_engine_operation_cancelled(error)) return;  // a newer operation took over
  log::error(kSupervisorLogTarget,
             fmt::format("engine_supervisor: {} failed: {}", what, error.to_string()));
}

// A crash loop: the budget of automatic restarts is spent. The supervisor
// stops the services that would poll a dead engine and publishes the crash as
// the final failure, so the front end shows it instead of an endless restart.
awaitable<void> give_up_after_crash_loop(EngineSupervisor& supervisor, App& app,
                                         EngineFailure failure) {
  const SupervisorTimings& t = engine_recovery_state(app).timings();
  // The operation begins before the lock is awaited, so another one can supersede it during the
  // wait; its cancel state is therefore checked once the lock is held and before any service is
  // stopped. The release object is declared after the guard and so is destroyed first, while the
  // lock is still held.
  EngineOperation op = begin_engine_operation(supervisor, false);
  auto guard = co_await supervisor.operation_lock().lock();
  EngineOperationRelease release(supervisor, op.id);
  if (!check_engine_operation_cancelled(op.cancel)) co_return;
  co_await services::stop_runtime_services(app);
  log::error(kSupervisorLogTarget,
             fmt::format("engine_supervisor: crash recovery stopped after {} crashes within {}s",
                         t.crash_budget,
                         std::chrono::duration_cast<std::chrono::seconds>(t.crash_window).count()));
  // The last crash alone would read as if a restart were on its way.
  const auto window_s = std::chrono::duration_cast<std::chrono::seconds>(t.crash_window).count();
  // Whole minutes read as minutes: 300 s gives "5 minutes", 90 s gives "90 seconds". Zero also
  // divides evenly, so the second test keeps it at "0 seconds".
  const std::string window = window_s % 60 == 0 && window_s > 0
                                 ? fmt::format("{} minutes", window_s / 60)
                                 : fmt::format("{} seconds", window_s);
  failure.message = fmt::format("{}; automatic restarts stopped after {} crashes within {}",
                                failure.message, t.crash_budget, window);
  // The crash watcher set this to true, which no longer holds once automatic restarts have
  // stopped.
  failure.retryable = false;
  (void)fail_engine_operation(supervisor, app, op.id, 0, RestartCause::RuntimeCrash,
                              std::move(failure));
}

}  // namespace

bool engine_recovery_wanted(App& app) {
  auto* supervisor = app.state<EngineSupervisor>();
  return supervisor != nullptr && supervisor->desired_running() && engine_is_running(*supervisor);
}

awaitable<void> engine_crash_watcher(App& app, std::uint32_t generation, std::int32_t exit_code,
                                     std::optional<std::int32_t> signal) {
  EngineFailure failure;
  failure.stage = EngineStage::Runtime;
  failure.message = fmt::format("Engine exited unexpectedly with code {}", exit_code);
  failure.retryable = true;
  failure.exit_code = exit_code;
  failure.signal = signal;
  // The tail is taken only while the state still has this process's generation; after a newer
  // start it could show another engine's output. On a mismatch the failure goes on without a tail.
  if (auto* state = app.state<EngineState>();
      state != nullptr && state->generation() == generation) {
    failure.stderr_tail = engine_stderr_tail(*state);
  }
  auto* supervisor = app.state<EngineSupervisor>();
  if (supervisor == nullptr || !engine_recovery_wanted(app)) co_return;

  // Reached only when recovery is wanted, so other exits are not counted as crashes. The steady
  // clock keeps wall-clock changes out of the count.
  if (engine_recovery_state(app).record_crash(std::chrono::steady_clock::now())) {
    co_await give_up_after_crash_loop(*supervisor, app, std::move(failure));
    co_return;
  }
  auto restarted = co_await engine_restart_op(*supervisor, app, RestartCause::RuntimeCrash, false,
                                              std::move(failure));
  if (!restarted) log_restart_failure("crash recovery", restarted.error());
}

awaitable<void> engine_port_conflict_watcher(App& app, std::uint32_t generation,
                                             port_guard::PortKind kind) {
  auto* supervisor = app.state<EngineSupervisor>();
  if (supervisor == nullptr || !supervisor->desired_running()) co_return;
  auto* state = app.state<EngineState>();
  // A late report from an earlier process must not move ports or restart the engine running now.
  if (state == nullptr || state->generation() != generation) co_return;
  if (!engine_is_running(*supervisor)) co_return;

  const port_guard::PortKind kinds[] = {kind};
  auto changed = port_guard::reconcile_ports_after_conflict(app, kinds);
  if (!changed) {
    log::error(kSupervisorLogTarget,
               "engine_supervisor: port reconciliation failed: " + changed.error().to_string());
    co_return;
  }
  // With unchanged ports a restart would run into the same conflict, so only a changed port leads
  // to one.
  if (changed->empty()) {
    log::warn(kSupervisorLogTarget,
              "engine_supervisor: port conflict produced no configuration change");
    co_return;
  }
  auto restarted =
      co_await engine_restart_op(*supervisor, app, RestartCause::PortConflict, true, std::nullopt);
  if (!restarted) log_restart_failure("port recovery", restarted.error());
}

// Unlike the crash path, this one does not call record_crash, and with no generation to compare it
// takes whatever tail the state holds now.
awaitable<void> engine_rpc_health_watcher(App& app, std::string detail) {
  EngineFailure failure;
  failure.stage = EngineStage::Runtime;
  failure.message = fmt::format("Engine RPC remained unavailable: {}", detail);
  failure.retryable = true;
  if (auto* state = app.state<EngineState>()) failure.stderr_tail = engine_stderr_tail(*state);
  auto* supervisor = app.state<EngineSupervisor>();
  if (supervisor == nullptr || !engine_recovery_wanted(app)) co_return;
  auto restarted = co_await engine_restart_op(*supervisor, app, RestartCause::RpcUnhealthy, true,
                                              std::move(failure));
  if (!restarted) log_restart_failure("unhealthy RPC recovery", restarted.error());
}

void spawn_engine_crash_watcher(App& app, std::uint32_t generation, std::int32_t exit_code,
                                std::optional<std::int32_t> signal) {
  app.runtime().spawn(engine_crash_watcher(app, generation, exit_code, signal));
}

void spawn_engine_port_conflict_watcher(App& app, std::uint32_t generation,
                                        port_guard::PortKind kind) {
  app.runtime().spawn(engine_port_conflict_watcher(app, generation, kind));
}

// The text is moved into the coroutine, which then owns it; the app is held by reference and must
// outlive the task.
void request_unhealthy_rpc_recovery(App& app, std::string detail) {
  app.runtime().spawn(engine_rpc_health_watcher(app, std::move(detail)));
}

}  // namespace kestrune::engine
