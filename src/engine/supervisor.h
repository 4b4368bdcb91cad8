#pragma once
// The engine supervisor's operations: the start sequence (ports, pre-start
// stop, spawn, probe, runtime services, stability), the stop sequence, and the
// operations built on them (stop, application exit, restart, ensure running,
// recover runtime state). Operations run one at a time under the supervisor's
// operation lock; a newer operation cancels the running one first, and the
// older one ends with "Engine operation cancelled" at its next checkpoint.
//
//   auto snapshot = co_await engine_ensure_running_op(supervisor, app, RestartCause::Startup);
//   co_await engine_prepare_app_exit(supervisor, app, clear_completed_on_exit);   // at exit

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "app/sync.h"
#include "engine/listener.h"
#include "engine/state.h"

namespace kestrune {
class App;
}

namespace kestrune::engine {

inline constexpr std::string_view kSupervisorLogTarget = "kestrune_lib::engine::supervisor";

// The product and RPC contract an engine must announce in aria2.getVersion.
inline constexpr std::string_view kRequiredEngineProduct = "Vantoro";
inline constexpr std::string_view kRequiredEngineRpcVersion = "1.1.0";
// Looked up in this order in the reply of system.listMethods.
inline constexpr std::string_view kRequiredEngineMethods[] = {
    "aria2.finishMedia",      "aria2.retryMedia",           "aria2.addBtPeers",
    "aria2.ed2kSearch",       "aria2.forceBtRecheck",       "aria2.getBtSessionStatus",
    "aria2.getBtTrackers",    "aria2.getEd2kSearchResults", "aria2.replaceBtTrackers",
    "aria2.replaceBtWebSeeds"};

inline constexpr std::uint32_t kProbeTries = 5;
inline constexpr std::uint32_t kStabilityChecks = 3;
inline constexpr std::size_t kCompletedRemovalBatch = 256;

// The supervisor's waits. Production uses the defaults; tests register a
// shorter set in `EngineRecoveryState` so that a start with retries takes
// milliseconds.
struct SupervisorTimings {
  std::chrono::milliseconds backoff_base{500};      // before attempt n: base x 2^(n-2)
  std::chrono::milliseconds probe_pause_base{200};  // after probe try i: base x 2^i
  std::chrono::milliseconds stability_pause{500};   // between the stability checks
  std::chrono::milliseconds graceful_shutdown{2000};
  std::chrono::milliseconds exit_wait{2000};
  std::chrono::milliseconds port_release_wait{2600};
  // A crash loop: this many crashes of a running engine within the window end
  // the automatic restarts.
  std::uint32_t crash_budget = 5;
  std::chrono::milliseconds crash_window{std::chrono::minutes(5)};
};

// Who holds the RPC port of the engine child `pid`: /proc in production; tests
// whose engine side is scripted in the test process itself replace it.
using EngineListenerCheck = std::function<ListenerOwner(std::uint16_t port, std::uint32_t pid)>;

// Supervisor bookkeeping beside `EngineSupervisor`: the timings, the listener
// check and the recent crashes of a running engine.
class EngineRecoveryState {
 public:
  explicit EngineRecoveryState(SupervisorTimings timings = {},
                               EngineListenerCheck listener_check = engine_listener_owner)
      : timings_(timings), listener_check_(std::move(listener_check)) {}
  EngineRecoveryState(const EngineRecoveryState&) = delete;
  EngineRecoveryState& operator=(const EngineRecoveryState&) = delete;

  [[nodiscard]] const SupervisorTimings& timings() const { return timings_; }
  [[nodiscard]] const EngineListenerCheck& listener_check() const { return listener_check_; }

  // Records a crash at `now`; true when the budget is spent (this crash is the
  // budget's last within the window), so no restart should follow.
  bool record_crash(std::chrono::steady_clock::time_point now);
  // Forgets the crashes (a start that was not a crash recovery).
  void reset_crashes();

 private:
  SupervisorTimings timings_;
  EngineListenerCheck listener_check_;
  std::mutex mutex_;
  std::deque<std::chrono::steady_clock::time_point> crashes_;  // guarded by mutex_
};

// The recovery state of `app`, registered with the default timings on first use.
EngineRecoveryState& engine_recovery_state(App& app);

// Registers what the supervisor keeps beside `EngineSupervisor` and
// `EngineState` (which start-up registers first): its recovery bookkeeping.
// Setup calls it once.
void register_engine_supervisor_hooks(App& app);

// --- pieces shared by every operation -----------------------------------------

// The Engine error "Engine operation cancelled" once the token says so.
[[nodiscard]] Result<void> check_engine_operation_cancelled(const StopReceiver& cancel);
// Waits `delay`, or fails with the cancellation error when the token changes or closes first.
[[nodiscard]] awaitable<Result<void>> engine_cancellable_delay(std::chrono::milliseconds delay,
                                                               StopReceiver& cancel);
[[nodiscard]] bool is_engine_operation_cancelled(const AppError& error);

// A failure with the error's display text as message and the current stderr tail.
[[nodiscard]] EngineFailure engine_failure_from_error(EngineStage stage, const AppError& error,
                                                      bool retryable, App& app);
[[nodiscard]] EngineFailure engine_failure_from_message(EngineStage stage, std::string message,
                                                        bool retryable, App& app);
// The Engine error that reports `failure`. A message that is already the
// display text of an Engine error is not wrapped a second time.
[[nodiscard]] AppError engine_error_from_failure(const EngineFailure& failure);
// The line of the engine's last standard error output that says why it ended
// (aria2c's exception line before its usage text), without aria2c's source
// location; the last line when none names an error.
[[nodiscard]] std::string engine_last_words(const std::vector<std::string>& tail);

// --- sequences ----------------------------------------------------------------

// Up to five attempts to bring the engine to phase running. Runs inside an
// operation that holds the operation lock.
[[nodiscard]] awaitable<Result<EngineStateSnapshot>> engine_start_sequence(
    EngineSupervisor& supervisor, App& app, std::uint64_t operation_id, StopReceiver cancel,
    std::optional<EngineFailure> initial_failure, RestartCause cause);

// Stops the runtime services, optionally runs the application-exit clean-up
// (`clear_completed` present; true also removes completed results), shuts the
// engine down (gracefully unless `immediate`), kills it and, unless
// `immediate`, waits for the process and its ports. Changes no phase.
[[nodiscard]] awaitable<Result<void>> engine_stop_sequence(App& app,
                                                           std::optional<bool> clear_completed,
                                                           bool immediate);

// --- operations ---------------------------------------------------------------

[[nodiscard]] awaitable<Result<EngineStateSnapshot>> engine_stop_op(
    EngineSupervisor& supervisor, App& app, RestartCause cause, std::optional<bool> clear_completed,
    bool immediate);

// A stop or cancel request (commands, update install, database reset before a relaunch).
[[nodiscard]] awaitable<Result<EngineStateSnapshot>> engine_request_stop(
    EngineSupervisor& supervisor, App& app, RestartCause cause, bool immediate);

// The application exit: runtime services stopped, completed results removed
// when `clear_completed`, session saved, process killed at once. No graceful
// shutdown, no waits, no time limit.
[[nodiscard]] awaitable<Result<EngineStateSnapshot>> engine_prepare_app_exit(
    EngineSupervisor& supervisor, App& app, bool clear_completed);

[[nodiscard]] awaitable<Result<EngineStateSnapshot>> engine_restart_op(
    EngineSupervisor& supervisor, App& app, RestartCause cause, bool stop_first,
    std::optional<EngineFailure> initial_failure);

// The current snapshot when the engine runs with its process held; else a
// restart without stop.
[[nodiscard]] awaitable<Result<EngineStateSnapshot>> engine_ensure_running_op(
    EngineSupervisor& supervisor, App& app, RestartCause cause);

// Stop, delete the saved session and the engine state, start afresh.
[[nodiscard]] awaitable<Result<EngineStateSnapshot>> engine_recover_runtime_state_op(
    EngineSupervisor& supervisor, App& app);

}  // namespace kestrune::engine
