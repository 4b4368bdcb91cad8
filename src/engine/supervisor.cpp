/*
 * Drives the engine through start, stop, restart, session recovery and application exit. An
 * operation first takes its number, which cancels the one before it, then waits for the operation
 * lock, and then checks whether it has itself been superseded. The start sequence stops an engine
 * still held, reconciles ports, spawns, probes, starts the runtime services and confirms
 * stability, publishing a phase at each step. Failed probes and stability checks are retried with
 * growing pauses, while other failures end the operation. The stop sequence serves both the
 * operations and the clean-up between attempts.
 */
#include "engine/supervisor.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cctype>
#include <exception>
#include <nlohmann/json.hpp>
#include <variant>

#include "app/app.h"
#include "app/log.h"
#include "aria2/model/task.h"
#include "aria2/rpc.h"
#include "database/history.h"
#include "database/history_db.h"
#include "engine/cleanup.h"
#include "engine/lifecycle.h"
#include "engine/recovery.h"
#include "services/config/preferences.h"
#include "services/port_guard/port_guard.h"
#include "services/runtime_services.h"
#include "services/slots.h"
#include "services/stats/stat_service.h"
#include "services/tasks/task_service.h"

namespace kestrune::engine {

// ---------------------------------------------------------------------------
// Recovery bookkeeping

bool EngineRecoveryState::record_crash(std::chrono::steady_clock::time_point now) {
  // A sliding window: crashes at least `crash_window` old are dropped, then this one is added. The
  // scan stops at the first recent entry, so times must be passed in ascending order.
  std::lock_guard lk(mutex_);
  while (!crashes_.empty() && now - crashes_.front() >= timings_.crash_window) crashes_.pop_front();
  crashes_.push_back(now);
  // True already for the crash that fills the budget: with a budget of 3, the third crash inside
  // the window returns true.
  return crashes_.size() >= timings_.crash_budget;
}

void EngineRecoveryState::reset_crashes() {
  std::lock_guard lk(mutex_);
  crashes_.clear();
}

// Creates the state on first use, so callers need not care whether the hooks have been registered
// yet.
EngineRecoveryState& engine_recovery_state(App& app) {
  // Registration happens once per App; the lock keeps two first users from
  // registering it twice.
  static std::mutex registration;
  std::lock_guard lk(registration);
  if (auto* state = app.state<EngineRecoveryState>()) return *state;
  return app.emplace<EngineRecoveryState>();
}

void register_engine_supervisor_hooks(App& app) {
  (void)engine_recovery_state(app);
  // The statistics service asks for the unhealthy-RPC recovery through this.
  app.emplace<services::stats::UnhealthyRpcRecovery>(services::stats::UnhealthyRpcRecovery{
      [&app](std::string detail) { request_unhealthy_rpc_recovery(app, std::move(detail)); }});
}

// ---------------------------------------------------------------------------
// Shared pieces

namespace {

using Clock = std::chrono::steady_clock;

// Cut from a failure's message before that is wrapped in an Engine error, so the error's own text
// does not carry the prefix.
constexpr std::string_view kEngineErrorPrefix = "Engine error: ";

// Kind and text must stay as they are: `is_engine_operation_cancelled` recognises a cancellation
// by exactly these two.
AppError cancelled_error() {
  return AppError::engine(std::string(kEngineOperationCancelled));
}

// Causes of the supervisor's own restarts; any other start is a fresh one and
// gets a fresh crash budget.
bool is_automatic_cause(RestartCause cause) {
  // These causes keep the crash count. If they cleared it, an engine that crashes after each
  // automatic restart would never use up its budget.
  return cause == RestartCause::RuntimeCrash || cause == RestartCause::PortConflict ||
         cause == RestartCause::RpcUnhealthy;
}

std::vector<std::string> current_stderr_tail(App& app) {
  // Without a registered `EngineState` the tail is empty, so a failure can still be built.
  if (auto* state = app.state<EngineState>()) return engine_stderr_tail(*state);
  return {};
}

// Rethrowing is the way to get at the type behind an `exception_ptr`. The pointer must not be
// null.
std::string exception_text(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return fmt::format("task failed: {}", e.what());
  } catch (...) {
    return "task failed: unknown exception";
  }
}

// Runs `fn` through the runtime's `run_blocking` and turns an exception into text: index 0 holds
// the result, index 1 the text. The index is given explicitly so the two stay apart even when `fn`
// returns a string. `fn` must return a value, as a variant cannot hold void.
template <class F>
awaitable<std::variant<std::invoke_result_t<F>, std::string>> run_blocking_guarded(Runtime& runtime,
                                                                                   F fn) {
  using R = std::invoke_result_t<F>;
  std::exception_ptr failure;
  try {
    R value = co_await runtime.run_blocking(std::move(fn));
    co_return std::variant<R, std::string>(std::in_place_index<0>, std::move(value));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::variant<R, std::string>(std::in_place_index<1>, exception_text(failure));
}

}  // namespace

Result<void> check_engine_operation_cancelled(const StopReceiver& cancel) {
  return check_engine_operation(cancel);
}

awaitable<Result<void>> engine_cancellable_delay(std::chrono::milliseconds delay,
                                                 StopReceiver& cancel) {
  // A cancellation cuts the pause short and becomes the cancelled error, which callers pass on
  // unchanged.
  const bool stopped = co_await sleep_or_stop(delay, cancel);
  if (stopped) co_return fail(cancelled_error());
  co_return Result<void>{};
}

// Lets the start sequence tell a superseded operation from a real failure: the former returns
// without publishing phase failed, since a newer operation now speaks for the engine.
bool is_engine_operation_cancelled(const AppError& error) {
  return error.kind() == AppError::Kind::Engine && error.text() == kEngineOperationCancelled;
}

EngineFailure engine_failure_from_message(EngineStage stage, std::string message, bool retryable,
                                          App& app) {
  EngineFailure failure;
  failure.stage = stage;
  failure.message = std::move(message);
  failure.retryable = retryable;
  // The tail is copied at this moment, so a failure should be built before a stop or another start
  // changes the ring. Exit code and signal stay unset here.
  failure.stderr_tail = current_stderr_tail(app);
  return failure;
}

EngineFailure engine_failure_from_error(EngineStage stage, const AppError& error, bool retryable,
                                        App& app) {
  return engine_failure_from_message(stage, error.to_string(), retryable, app);
}

// For example, the message "Engine error: port taken" gives an Engine error with the text "port
// taken". The failure itself keeps the full message for the snapshot.
AppError engine_error_from_failure(const EngineFailure& failure) {
  std::string_view message = failure.message;
  if (message.starts_with(kEngineErrorPrefix)) message.remove_prefix(kEngineErrorPrefix.size());
  return AppError::engine(std::string(message));
}

// ---------------------------------------------------------------------------
// Start sequence

namespace {

AppError client_missing() {
  return AppError::engine("RpcClient is not managed");
}

AppError task_service_missing() {
  return AppError::engine("TaskServiceState is not managed");
}

// One probe try: the product, the contract and the required methods.
awaitable<Result<void>> probe_once(aria2::RpcClient& client) {
  auto version = co_await aria2::json_rpc_call<nlohmann::json>(client, "getVersion");
  if (!version) co_return fail(version.error());
  // The tests below run left to right and guard one another: object, key present, string, and only
  // then the comparison. A reply of an unexpected shape thus ends as an unsupported product
  // instead of an exception.
  const auto product = version->is_object() ? version->find("product") : version->end();
  if (!version->is_object() || product == version->end() || !product->is_string() ||
      product->get_ref<const std::string&>() != kRequiredEngineProduct) {
    co_return fail(AppError::engine("Unsupported download engine product"));
  }
  const auto contract = version->find("rpcVersion");
  // A contract given as a number is refused too, since only a string is compared.
  if (contract == version->end() || !contract->is_string() ||
      contract->get_ref<const std::string&>() != kRequiredEngineRpcVersion) {
    co_return fail(AppError::engine("Unsupported Vantoro RPC contract"));
  }
  // The raw call takes the full method name, as this one lies in the `system` namespace.
  auto methods = co_await aria2::json_rpc_call_raw<std::vector<std::string>>(
      client, std::string("system.listMethods"));
  if (!methods) co_return fail(methods.error());
  // Methods beyond the required ones are ignored. The first one missing is named in the error.
  for (std::string_view required : kRequiredEngineMethods) {
    if (std::find(methods->begin(), methods->end(), required) == methods->end()) {
      co_return fail(
          AppError::engine(fmt::format("Vantoro RPC method is unavailable: {}", required)));
    }
  }
  co_return Result<void>{};
}

bool contains_error_word(std::string_view line) {
  std::string lowered(line);
  // `std::tolower` is undefined for negative values, so bytes above 127 have to pass through
  // `unsigned char`. The search is for a substring: "errorCode=1" counts as well.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered.find("error") != std::string::npos;
}

}  // namespace

// aria2c ends a refused option with its usage text, so the last line is rarely
// the reason: its exception line is, then the last line naming an error, then
// the last line. The source location aria2c puts in front goes.
std::string engine_last_words(const std::vector<std::string>& tail) {
  // With the last exception line "Exception: [Option.cc:12] errorCode=28 bad value", the first
  // prefix goes, then the bracket because it contains ".cc:", and "errorCode=28 bad value" is
  // left.
  if (tail.empty()) return {};
  // Searched from the end, so the newest matching line wins.
  auto pick = std::find_if(tail.rbegin(), tail.rend(),
                           [](const std::string& line) { return line.starts_with("Exception: "); });
  if (pick == tail.rend()) pick = std::find_if(tail.rbegin(), tail.rend(), contains_error_word);
  std::string_view line = pick == tail.rend() ? tail.back() : *pick;
  // Tried once each in this order: "Exception: -> text" loses both prefixes.
  for (std::string_view prefix : {"Exception: ", "-> "}) {
    if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
  }
  // A bracket without ".cc:" is part of the message and stays, as in "[ERROR] text".
  if (line.starts_with('[')) {
    if (auto close = line.find("] ");
        close != std::string_view::npos &&
        line.substr(0, close).find(".cc:") != std::string_view::npos) {
      line.remove_prefix(close + 2);
    }
  }
  // Returned as a copy, because `line` is a view into `tail`.
  return std::string(line);
}

namespace {

// The engine's output reader delivers its standard error before its end, so
// once the process is gone its tail holds its last words.
AppError engine_exited_during_probe(const EngineState& state) {
  const std::vector<std::string> tail = engine_stderr_tail(state);
  if (tail.empty()) {
    return AppError::engine("Engine exited during the start probe without an error message");
  }
  return AppError::engine("Engine exited during the start probe: " + engine_last_words(tail));
}

// Whether the engine child listens on its RPC port, and nothing else does.
// The client is pointed at the engine only once it does: before that, a
// probe would hand the secret to whatever holds the port.
Result<void> check_engine_listener(App& app, std::uint16_t port) {
  auto* state = app.state<EngineState>();
  // The shared handle keeps the child object alive until its pid has been read, even if the slot
  // is emptied in between.
  auto child = state != nullptr ? state->child() : nullptr;
  if (!child) return fail(AppError::engine(std::string(aria2::kEngineNotRunning)));
  // Neither None nor Foreign ends the probe by itself. `probe_engine` treats both as a failed try
  // and asks again after a pause, so an engine slow to open its port gets its time.
  switch (engine_recovery_state(app).listener_check()(port, child->pid())) {
    case ListenerOwner::Ours:
      return {};
    case ListenerOwner::None:
      return fail(AppError::engine(fmt::format("Engine is not listening on port {} yet", port)));
    case ListenerOwner::Foreign:
      break;
  }
  return fail(
      AppError::engine(fmt::format("Another program is listening on the engine port {}", port)));
}

// Points the client at the engine just prepared (the settings its aria2.conf
// holds) once its listener is found to be the engine's own, then probes it.
awaitable<Result<void>> probe_engine(App& app, config::RpcSettings settings, StopReceiver& cancel,
                                     const SupervisorTimings& t) {
  auto* client = app.state<aria2::RpcClient>();
  if (client == nullptr) co_return fail(client_missing());
  // Calls made before the check must not reach the port: another program may hold it.
  aria2::detach_rpc_client(*client);

  auto* state = app.state<EngineState>();
  // Holds the error of the latest try. After the last one, that is the error reported.
  std::optional<AppError> remembered;
  // The listener check is repeated until it succeeds once. Later tries go straight to the RPC
  // calls.
  bool attached = false;
  for (std::uint32_t i = 0; i < kProbeTries; ++i) {
    if (auto c = check_engine_operation_cancelled(cancel); !c) co_return fail(c.error());
    Result<void> tried;
    if (!attached) {
      tried = check_engine_listener(app, settings.port);
      if (tried) {
        co_await aria2::update_rpc_client(*client, settings.port, settings.secret);
        attached = true;
      }
    }
    // A default-made `Result<void>` is a success, so this branch is also taken when the client was
    // attached in an earlier try.
    if (tried) {
      tried = co_await probe_once(*client);
      if (tried) co_return Result<void>{};
    }
    remembered = std::move(tried.error());
    // An engine that has exited never answers (and whatever answers on its
    // port is not it): the probe ends, naming the engine's own last error.
    if (state != nullptr && !engine_process_present(*state)) {
      aria2::detach_rpc_client(*client);
      co_return fail(engine_exited_during_probe(*state));
    }
    if (i + 1 < kProbeTries) {
      // The pause doubles from try to try: with a base of 100 ms it is 100, 200, 400 and so on. No
      // pause follows the last try.
      auto waited = co_await engine_cancellable_delay(t.probe_pause_base * (1u << i), cancel);
      if (!waited) co_return fail(waited.error());
    }
  }
  co_return fail(*remembered);
}

awaitable<Result<void>> stabilize_engine(App& app, StopReceiver& cancel,
                                         const SupervisorTimings& t) {
  auto* state = app.state<EngineState>();
  if (state == nullptr) co_return fail(AppError::engine("EngineState is not managed"));
  auto* client = app.state<aria2::RpcClient>();
  if (client == nullptr) co_return fail(client_missing());
  // Every check must succeed; one failed call ends the stage, and the start sequence decides about
  // another attempt. Pauses lie between the checks, so n checks take n - 1 pauses.
  for (std::uint32_t i = 0; i < kStabilityChecks; ++i) {
    if (auto c = check_engine_operation_cancelled(cancel); !c) co_return fail(c.error());
    // Asked before the call, so that an exit already noticed is reported as an exit and not as an
    // RPC error.
    if (!engine_process_present(*state)) {
      co_return fail(AppError::engine("Engine process exited during stability confirmation"));
    }
    auto version = co_await aria2::json_rpc_call<nlohmann::json>(*client, "getVersion");
    if (!version) co_return fail(version.error());
    if (i + 1 < kStabilityChecks) {
      auto waited = co_await engine_cancellable_delay(t.stability_pause, cancel);
      if (!waited) co_return fail(waited.error());
    }
  }
  co_return Result<void>{};
}

// Takes the receiver by value, so the coroutine frame has its own copy for as long as it waits.
awaitable<void> wait_for_cancel(StopReceiver cancel) {
  co_await cancel.wait_stopped();
}

// The runtime services start raced against the operation's cancel token.
awaitable<Result<void>> initialize_runtime(App& app, const StopReceiver& cancel) {
  using namespace asio::experimental::awaitable_operators;
  // `||` cancels the side that loses. Index 0 carries the result of the services' start, index 1
  // means that the operation was cancelled first.
  auto raced = co_await (services::runtime_services_start(app) || wait_for_cancel(cancel));
  if (raced.index() == 1) co_return fail(cancelled_error());
  co_return std::move(std::get<0>(raced));
}

}  // namespace

awaitable<Result<EngineStateSnapshot>> engine_start_sequence(
    EngineSupervisor& supervisor, App& app, std::uint64_t operation_id, StopReceiver cancel,
    std::optional<EngineFailure> initial_failure, RestartCause cause) {
  const SupervisorTimings& t = engine_recovery_state(app).timings();
  // Shown in the snapshots from recovering to probing, so the front end can tell why another
  // attempt is being made. From initializing on, no failure is published.
  std::optional<EngineFailure> last_failure = std::move(initial_failure);
  auto publish = [&](EnginePhase phase, std::uint32_t attempt,
                     std::optional<EngineFailure> failure) {
    set_engine_state(supervisor, app, operation_id, phase, attempt, cause, std::move(failure));
  };
  // The error is built before the failure is moved into the snapshot. Use it for real failures
  // only: a cancelled operation returns its error directly.
  auto end_failed = [&](std::uint32_t attempt, EngineFailure failure) {
    AppError error = engine_error_from_failure(failure);
    publish(EnginePhase::Failed, attempt, std::move(failure));
    return fail(std::move(error));
  };

  for (std::uint32_t attempt = 1; attempt <= kEngineMaxAttempts; ++attempt) {
    if (auto c = check_engine_operation_cancelled(cancel); !c) co_return fail(c.error());
    if (attempt >= 2) {
      publish(EnginePhase::Recovering, attempt, last_failure);
      // The wait doubles with each attempt: with a base of 1 s, attempts 2 to 5 wait 1, 2, 4 and 8
      // s. The shift starts at 0 because attempt 2 is the first to get here.
      auto waited =
          co_await engine_cancellable_delay(t.backoff_base * (1u << (attempt - 2)), cancel);
      if (!waited) co_return fail(waited.error());
    }
    publish(EnginePhase::Preparing, attempt, last_failure);

    // An engine still held is stopped before the ports are reconciled: its own
    // ports would otherwise look taken and be moved away from it.
    if (auto* state = app.state<EngineState>();
        state != nullptr && engine_process_present(*state)) {
      // The unset second argument leaves out the application-exit clean-up, and false asks for the
      // graceful way.
      auto stopped = co_await engine_stop_sequence(app, std::nullopt, false);
      if (!stopped) {
        co_return end_failed(
            attempt, engine_failure_from_error(EngineStage::Shutdown, stopped.error(), false, app));
      }
    }
    // A failed reconciliation is logged and the start goes on; the spawn and the probe still
    // decide whether the engine comes up.
    if (auto reconciled = port_guard::reconcile_ports_at_start(app); !reconciled) {
      log::warn(kSupervisorLogTarget,
                "engine_supervisor: port reconciliation failed: " + reconciled.error().to_string());
    }

    publish(EnginePhase::Starting, attempt, last_failure);
    auto spawned = co_await run_blocking_guarded(app.runtime(),
                                                 [&app] { return prepare_and_spawn_engine(app); });
    // Index 1 means that the preparation threw. It is not retried, unlike a failed probe.
    if (spawned.index() == 1) {
      EngineFailure failure;
      failure.stage = EngineStage::Spawn;
      failure.message = std::get<1>(spawned);
      failure.retryable = false;
      failure.stderr_tail = current_stderr_tail(app);
      co_return end_failed(attempt, std::move(failure));
    }
    Result<EngineLaunch>& outcome = std::get<0>(spawned);
    if (!outcome) {
      // Invalid input is put down to the configuration, everything else to the spawn. Neither is
      // retried.
      const EngineStage stage = outcome.error().kind() == AppError::Kind::InvalidInput
                                    ? EngineStage::Configuration
                                    : EngineStage::Spawn;
      co_return end_failed(attempt, engine_failure_from_error(stage, outcome.error(), false, app));
    }
    if (outcome->cancelled) co_return fail(cancelled_error());  // the engine is no longer wanted

    publish(EnginePhase::Probing, attempt, last_failure);
    // The RPC settings come from this very launch, so a later attempt probes with the port and
    // secret of its own engine.
    auto probed = co_await probe_engine(app, std::move(outcome->rpc), cancel, t);
    bool retry = false;
    if (!probed) {
      // Returns without stopping the engine. The operation that superseded this one is waiting for
      // the lock, and its stop or start sequence deals with the child still held.
      if (is_engine_operation_cancelled(probed.error())) co_return fail(probed.error());
      last_failure = engine_failure_from_error(EngineStage::Probe, probed.error(), true, app);
      retry = true;
    }

    if (!retry) {
      publish(EnginePhase::Initializing, attempt, std::nullopt);
      auto initialized = co_await initialize_runtime(app, cancel);
      if (!initialized) {
        if (is_engine_operation_cancelled(initialized.error())) co_return fail(initialized.error());
        // An Engine error from the runtime services counts as a broken contract, other kinds as a
        // failed initialization. Both end the operation without another attempt.
        const EngineStage stage = initialized.error().kind() == AppError::Kind::Engine
                                      ? EngineStage::Contract
                                      : EngineStage::Initialization;
        // Built before the stop below, so the tail holds what the engine wrote up to the failure.
        EngineFailure failure = engine_failure_from_error(stage, initialized.error(), false, app);
        auto cleaned = co_await engine_stop_sequence(app, std::nullopt, false);
        if (!cleaned) {
          // Logged only, so the caller learns of the initialization failure and not of the
          // clean-up that followed it.
          log::error(kSupervisorLogTarget,
                     "engine_supervisor: cleanup after initialization failure failed: " +
                         cleaned.error().to_string());
        }
        co_return end_failed(attempt, std::move(failure));
      }

      publish(EnginePhase::Stabilizing, attempt, std::nullopt);
      auto stable = co_await stabilize_engine(app, cancel, t);
      if (!stable) {
        if (is_engine_operation_cancelled(stable.error())) co_return fail(stable.error());
        last_failure = engine_failure_from_error(EngineStage::Stability, stable.error(), true, app);
        retry = true;
      }
    }

    if (retry) {
      // The failed engine is stopped before the next attempt, and also after the last one. If that
      // stop fails, the operation ends at stage shutdown even with attempts left, because the next
      // engine would start beside the old one.
      auto cleaned = co_await engine_stop_sequence(app, std::nullopt, false);
      if (!cleaned) {
        co_return end_failed(
            attempt, engine_failure_from_error(EngineStage::Shutdown, cleaned.error(), false, app));
      }
      // `last_failure` is certain to hold a value here: both places that set `retry` fill it
      // first.
      if (attempt == kEngineMaxAttempts) co_return end_failed(attempt, std::move(*last_failure));
      continue;
    }

    // Catches a cancellation that came after the last stability check, so a superseded operation
    // does not return a running snapshot as its success.
    if (auto c = check_engine_operation_cancelled(cancel); !c) co_return fail(c.error());
    publish(EnginePhase::Running, attempt, std::nullopt);
    co_return engine_state_snapshot(supervisor);
  }
  co_return fail(cancelled_error());  // not reached: attempt 5 always ends above
}

// ---------------------------------------------------------------------------
// Stop sequence

namespace {

// Removes the completed results in batches of 256 per system.multicall.
// Returns how many were removed.
awaitable<Result<std::size_t>> remove_completed_results(tasks::TaskServiceState& service) {
  auto stopped = co_await tasks::tell_stopped_visible(service);
  if (!stopped) co_return fail(stopped.error());
  const std::vector<std::string> gids = collect_completed_results(*stopped);
  // With 600 results and batches of 256, the calls carry 256, 256 and 88 removals. A failure ends
  // the loop, and results removed by earlier batches stay removed.
  for (std::size_t begin = 0; begin < gids.size(); begin += kCompletedRemovalBatch) {
    const std::size_t end = std::min(gids.size(), begin + kCompletedRemovalBatch);
    // Copied, not moved: the identifiers in `gids` are needed again to name a result that could
    // not be removed.
    std::vector<std::string> batch(gids.begin() + static_cast<std::ptrdiff_t>(begin),
                                   gids.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<tasks::EngineCall> calls;
    calls.reserve(batch.size());
    for (auto& gid : batch) {
      calls.push_back(tasks::EngineCall{.method = "removeDownloadResult",
                                        .params = nlohmann::json::array({std::move(gid)})});
    }
    auto results = co_await tasks::multicall(service, std::move(calls));
    if (!results) co_return fail(results.error());
    const auto& items = results->items;
    // Replies are matched to identifiers by position, so the counts have to agree before an index
    // from one list is used in the other.
    if (items.size() != end - begin) {
      co_return fail(AppError::aria2(
          fmt::format("aria2 returned {} results for {} removals", items.size(), end - begin)));
    }
    // The index counts within the batch. A fault at 3 in the second batch belongs to `gids[259]`,
    // that is 256 + 3.
    if (auto at = results->first_fault()) {
      co_return fail(AppError::aria2(fmt::format("Failed to remove completed result {}: {}",
                                                 gids[begin + *at], items[*at].message)));
    }
  }
  co_return gids.size();
}

void log_app_exit_failure(const AppError& error) {
  log::warn(kSupervisorLogTarget,
            "engine_supervisor: app exit preparation failed: " + error.to_string());
}

// The application-exit clean-up. Its failures are logged; the stop goes on.
awaitable<void> app_exit_cleanup(App& app, bool clear_completed, bool had_process) {
  std::size_t removed = 0;
  bool failed = false;
  // Without a process there is nobody to call, so this part is skipped, while the history can
  // still be cleared below.
  if (had_process) {
    auto* service = app.state<tasks::TaskServiceState>();
    // A missing service ends the whole clean-up, the clearing of the history included.
    if (service == nullptr) {
      log_app_exit_failure(task_service_missing());
      co_return;
    }
    if (clear_completed) {
      auto removal = co_await remove_completed_results(*service);
      if (removal) {
        removed = *removal;
      } else {
        log_app_exit_failure(removal.error());
        failed = true;
      }
    }
    // The session is saved even when removing results failed: it is the
    // user's list of downloads, and a forced kill follows.
    auto saved = co_await tasks::save_session(*service);
    if (!saved) {
      log_app_exit_failure(saved.error());
      failed = true;
    }
  }
  // After a failed removal or save the history records are kept as they are.
  if (failed) co_return;

  if (clear_completed) {
    auto* database = app.state<database::DatabaseState>();
    if (database == nullptr) {
      log_app_exit_failure(AppError::store("History database is unavailable during app exit"));
      co_return;
    }
    // A database that is not open is passed over quietly, and the preparation still counts as
    // done.
    const bool open = co_await database::database_is_available(*database);
    if (open) {
      auto cleared = co_await database::clear_history_records(*database, std::string("complete"));
      if (!cleared) {
        log_app_exit_failure(cleared.error());
        co_return;
      }
    }
  }
  log::info(
      kSupervisorLogTarget,
      fmt::format("engine_supervisor: app exit prepared clear_completed={} removed_completed={}",
                  clear_completed, removed));
}

awaitable<Result<void>> save_and_shutdown(aria2::RpcClient& client) {
  // The outcome is ignored on purpose: the shutdown request goes out even when saving failed.
  auto saved = co_await aria2::json_rpc_call<std::string>(client, "saveSession");
  (void)saved;
  // The engine's text reply is of no interest.
  auto shut = co_await aria2::json_rpc_call<std::string>(client, "shutdown");
  if (!shut) co_return fail(shut.error());
  co_return Result<void>{};
}

// Within the limit: aria2.saveSession, then aria2.shutdown. The pair runs as a
// task of its own, so a call still in flight is abandoned when the limit passes
// rather than awaited.
awaitable<void> graceful_shutdown(Runtime& runtime, aria2::RpcClient& client,
                                  std::chrono::milliseconds limit) {
  // Shared with the spawned task, which may still be running when this function has returned. It
  // refers to `client`, which must outlive it.
  auto finished = std::make_shared<StopSender>();
  StopReceiver done = finished->subscribe();
  runtime.spawn([&client, finished]() -> awaitable<void> {
    auto result = co_await save_and_shutdown(client);
    finished->set(result.has_value());
  });
  // Only the task holds the sender now: a failed pair closes the cell when it ends.
  finished.reset();
  const bool ended = co_await sleep_or_stop(limit, done);
  // Covers three cases: the limit passed, the task reported false, or the cell closed without a
  // value. The result is a warning in each, because the caller goes on to end the process anyway.
  if (!ended || !done.value()) {
    log::warn(kSupervisorLogTarget,
              "engine_supervisor: graceful shutdown timed out; using process fallback");
  }
}

}  // namespace

awaitable<Result<void>> engine_stop_sequence(App& app, std::optional<bool> clear_completed,
                                             bool immediate) {
  const SupervisorTimings& t = engine_recovery_state(app).timings();
  auto* state = app.state<EngineState>();
  // Remembered now, because the steps below may empty the child slot, and the later waits depend
  // on whether there was a process at the start.
  const bool had_process = state != nullptr && engine_process_present(*state);

  co_await services::stop_runtime_services(app);

  // Unset means an ordinary stop. False still runs the clean-up and saves the session, but leaves
  // the completed results and the history alone.
  if (clear_completed) co_await app_exit_cleanup(app, *clear_completed, had_process);

  // Asking the engine to save and shut down takes a process, a client and time, so an immediate
  // stop goes straight to the kill.
  if (auto* client = app.state<aria2::RpcClient>(); had_process && !immediate && client) {
    co_await graceful_shutdown(app.runtime(), *client, t.graceful_shutdown);
  }

  // Called even when no process was seen above. Both an exception and an error result end the
  // sequence here, before any waiting.
  auto killed = co_await run_blocking_guarded(
      app.runtime(), [&app, immediate] { return kill_engine_process(app, immediate); });
  if (killed.index() == 1) co_return fail(AppError::engine(std::get<1>(killed)));
  if (auto& outcome = std::get<0>(killed); !outcome)
    co_return fail(AppError::engine(outcome.error()));

  if (had_process && !immediate) {
    // The durations are copied so that the closure holds its own values and no reference to the
    // timings.
    const auto exit_wait = t.exit_wait;
    const auto port_wait = t.port_release_wait;
    // First the process, then its ports, so that the next start does not find them taken. A wait
    // that runs out does not fail the stop. The closure returns true merely because
    // `run_blocking_guarded` needs a value.
    auto waited = co_await run_blocking_guarded(app.runtime(), [&app, exit_wait, port_wait] {
      // A process that outlasts its SIGTERM is killed rather than left running
      // beside the next engine.
      if (!wait_engine_process_exit(app, exit_wait)) kill_lingering_engine_processes(app);
      wait_engine_ports_released(app, port_wait);
      return true;
    });
    (void)waited;
  } else if (had_process) {
    // Killed: it ends at once, but is waited for (bounded) so that no engine
    // outlives the stop, however briefly.
    const auto exit_wait = t.exit_wait;
    // Only the exit is waited for on this path, not the release of the ports.
    auto waited = co_await run_blocking_guarded(
        app.runtime(), [&app, exit_wait] { return wait_engine_process_exit(app, exit_wait); });
    (void)waited;
  }
  co_return Result<void>{};
}

// ---------------------------------------------------------------------------
// Operations

awaitable<Result<EngineStateSnapshot>> engine_stop_op(EngineSupervisor& supervisor, App& app,
                                                      RestartCause cause,
                                                      std::optional<bool> clear_completed,
                                                      bool immediate) {
  // Begun before the lock is taken: that cancels the running operation, which gives up the lock at
  // its next checkpoint. The other way round, a stop would sit through a whole start with its
  // retries and pauses.
  EngineOperation op = begin_engine_operation(supervisor, true);
  auto guard = co_await supervisor.operation_lock().lock();
  // Declared after `guard` and therefore destroyed before it, so the operation is released while
  // the lock is still held.
  EngineOperationRelease release(supervisor, op.id);
  // A newer operation may have begun while this one waited. It then returns without having touched
  // the engine or the snapshot.
  if (auto c = check_engine_operation_cancelled(op.cancel); !c) co_return fail(c.error());

  // Attempt 0 marks a transition outside the start sequence, where attempts count from 1.
  set_engine_state(supervisor, app, op.id, EnginePhase::Stopping, 0, cause, std::nullopt);
  auto stopped = co_await engine_stop_sequence(app, clear_completed, immediate);
  if (!stopped) {
    set_engine_state(supervisor, app, op.id, EnginePhase::Failed, 0, cause,
                     engine_failure_from_error(EngineStage::Shutdown, stopped.error(), false, app));
    co_return fail(stopped.error());
  }
  set_engine_state(supervisor, app, op.id, EnginePhase::Stopped, 0, cause, std::nullopt);
  co_return engine_state_snapshot(supervisor);
}

awaitable<Result<EngineStateSnapshot>> engine_request_stop(EngineSupervisor& supervisor, App& app,
                                                           RestartCause cause, bool immediate) {
  co_return co_await engine_stop_op(supervisor, app, cause, std::nullopt, immediate);
}

awaitable<Result<EngineStateSnapshot>> engine_prepare_app_exit(EngineSupervisor& supervisor,
                                                               App& app, bool clear_completed) {
  // The flag is passed on even when false, which is what makes the stop sequence run the exit
  // clean-up. The final true selects the immediate kill.
  co_return co_await engine_stop_op(supervisor, app, RestartCause::AppExit, clear_completed, true);
}

namespace {

// The stop that a restart or a recovery makes before it starts the engine
// again. A failed stop leaves the snapshot failed at stage shutdown.
awaitable<Result<void>> stop_before_start(EngineSupervisor& supervisor, App& app,
                                          std::uint64_t op_id, RestartCause cause) {
  set_engine_state(supervisor, app, op_id, EnginePhase::Stopping, 0, cause, std::nullopt);
  auto stopped = co_await engine_stop_sequence(app, std::nullopt, false);
  if (!stopped) {
    EngineFailure failure =
        engine_failure_from_error(EngineStage::Shutdown, stopped.error(), false, app);
    // Built while `failure` is still whole, as the next line moves it into the snapshot.
    AppError error = engine_error_from_failure(failure);
    set_engine_state(supervisor, app, op_id, EnginePhase::Failed, 0, cause, std::move(failure));
    co_return fail(std::move(error));
  }
  co_return Result<void>{};
}

}  // namespace

awaitable<Result<EngineStateSnapshot>> engine_restart_op(
    EngineSupervisor& supervisor, App& app, RestartCause cause, bool stop_first,
    std::optional<EngineFailure> initial_failure) {
  EngineOperation op = begin_engine_operation(supervisor, false);
  auto guard = co_await supervisor.operation_lock().lock();
  EngineOperationRelease release(supervisor, op.id);
  if (auto c = check_engine_operation_cancelled(op.cancel); !c) co_return fail(c.error());
  // Done after the cancellation check, so an operation superseded while waiting leaves the crash
  // count alone.
  if (!is_automatic_cause(cause)) engine_recovery_state(app).reset_crashes();

  // Without a stop here, an engine still held is stopped by the start sequence during its first
  // attempt, under phase preparing.
  if (stop_first) {
    auto stopped = co_await stop_before_start(supervisor, app, op.id, cause);
    if (!stopped) co_return fail(std::move(stopped.error()));
  }
  co_return co_await engine_start_sequence(supervisor, app, op.id, op.cancel,
                                           std::move(initial_failure), cause);
}

awaitable<Result<EngineStateSnapshot>> engine_ensure_running_op(EngineSupervisor& supervisor,
                                                                App& app, RestartCause cause) {
  auto* state = app.state<EngineState>();
  // Answers without beginning an operation, so an engine that is up is left undisturbed and a
  // running operation is not cancelled. Both tests are needed: the phase can still say running
  // when the process has already gone.
  if (engine_is_running(supervisor) && state != nullptr && engine_process_present(*state)) {
    co_return engine_state_snapshot(supervisor);
  }
  co_return co_await engine_restart_op(supervisor, app, cause, false, std::nullopt);
}

awaitable<Result<EngineStateSnapshot>> engine_recover_runtime_state_op(EngineSupervisor& supervisor,
                                                                       App& app) {
  constexpr RestartCause cause = RestartCause::SessionRecovery;
  EngineOperation op = begin_engine_operation(supervisor, false);
  auto guard = co_await supervisor.operation_lock().lock();
  EngineOperationRelease release(supervisor, op.id);
  if (auto c = check_engine_operation_cancelled(op.cancel); !c) co_return fail(c.error());
  engine_recovery_state(app).reset_crashes();

  // The stop has to come before the clearing, since a graceful shutdown asks the engine to save
  // its session and would write it anew.
  auto stopped = co_await stop_before_start(supervisor, app, op.id, cause);
  if (!stopped) co_return fail(std::move(stopped.error()));
  // Checked again after the stop, which can take a while: a superseded recovery must not go on to
  // clear the session.
  if (auto c = check_engine_operation_cancelled(op.cancel); !c) co_return fail(c.error());

  set_engine_state(supervisor, app, op.id, EnginePhase::Cleaning, 0, cause, std::nullopt);
  auto cleared = co_await run_blocking_guarded(
      app.runtime(), [&shell = app.shell()] { return clear_engine_session(shell); });
  // Brings the two ways to fail, an exception and an error result, together into one text.
  std::optional<std::string> clear_error;
  if (cleared.index() == 1) {
    clear_error = std::get<1>(cleared);
  } else if (!std::get<0>(cleared)) {
    clear_error = std::get<0>(cleared).error();
  }
  if (clear_error) {
    // The engine is already stopped here and stays so: the operation ends as failed at stage
    // recovery, without a start.
    AppError error = fail_engine_operation(
        supervisor, app, op.id, 0, cause,
        engine_failure_from_message(EngineStage::Recovery, std::move(*clear_error), false, app));
    co_return fail(std::move(error));
  }

  co_return co_await engine_start_sequence(supervisor, app, op.id, op.cancel, std::nullopt, cause);
}

}  // namespace kestrune::engine
