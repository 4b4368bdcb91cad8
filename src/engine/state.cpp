/*
 * Gives phases, causes, stages and failures their JSON and log text, and keeps the records behind
 * the engine's supervisor and child process. An operation starts in `begin_engine_operation`,
 * which cancels its predecessor and draws the next number. That number goes with every later call
 * to `set_engine_state`, which stores and emits a snapshot while the number is still the newest
 * and otherwise does nothing. `release_engine_operation` ends the operation by dropping its
 * sender. The child slot and the standard-error ring have a mutex each, so a look at one does not
 * wait for the other.
 */
#include "engine/state.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/log.h"
#include "record_io/describe.h"
#include "shell/shell.h"

namespace kestrune::engine {

using nlohmann::json;

namespace {

struct Names {
  std::string_view json;
  std::string_view log;
};

// Indexed by the numeric value of `EnginePhase`, so rows must stay in the order of the
// enumerators: `Running` is 6 and finds the seventh row. A new enumerator needs its row at the
// same place and a larger array size.
constexpr std::array<Names, 11> kPhases{{
    {"stopped", "Stopped"},
    {"preparing", "Preparing"},
    {"starting", "Starting"},
    {"probing", "Probing"},
    {"initializing", "Initializing"},
    {"stabilizing", "Stabilizing"},
    {"running", "Running"},
    {"recovering", "Recovering"},
    {"stopping", "Stopping"},
    {"cleaning", "Cleaning"},
    {"failed", "Failed"},
}};

// Read in both directions: `json_name` and `log_name` go from value to row, `read_restart_cause`
// from row back to value. A row out of order would therefore also turn a name sent by the front
// end into the wrong cause.
constexpr std::array<Names, 14> kCauses{{
    {"initial", "Initial"},
    {"startup", "Startup"},
    {"manualRestart", "ManualRestart"},
    {"settingsChange", "SettingsChange"},
    {"failureRetry", "FailureRetry"},
    {"sessionRecovery", "SessionRecovery"},
    {"runtimeCrash", "RuntimeCrash"},
    {"rpcUnhealthy", "RpcUnhealthy"},
    {"portConflict", "PortConflict"},
    {"updateInstall", "UpdateInstall"},
    {"updateInstallFailed", "UpdateInstallFailed"},
    {"appRelaunch", "AppRelaunch"},
    {"appExit", "AppExit"},
    {"userCancelled", "UserCancelled"},
}};

constexpr std::array<std::string_view, 9> kStages{
    "configuration", "spawn",   "probe",    "contract", "initialization",
    "stability",     "runtime", "shutdown", "recovery",
};

// `dump` supplies the quotes and escapes. The `replace` handler turns bytes that are not valid
// UTF-8 into the replacement character instead of throwing, which matters because engine output
// may hold arbitrary bytes.
void append_json_string(std::string& out, std::string_view text) {
  out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// An absent value is written as `null`, so the key stays in the object either way.
template <class T>
void append_optional_number(std::string& out, const std::optional<T>& value) {
  if (value)
    out += std::to_string(*value);
  else
    out += "null";
}

}  // namespace

std::string_view json_name(EnginePhase phase) {
  // The lookup has no bounds check: `phase` must be a declared enumerator, not a number cast from
  // outside.
  return kPhases[static_cast<std::size_t>(phase)].json;
}
std::string_view log_name(EnginePhase phase) {
  return kPhases[static_cast<std::size_t>(phase)].log;
}
std::string_view json_name(RestartCause cause) {
  return kCauses[static_cast<std::size_t>(cause)].json;
}
std::string_view log_name(RestartCause cause) {
  return kCauses[static_cast<std::size_t>(cause)].log;
}
std::string_view json_name(EngineStage stage) {
  return kStages[static_cast<std::size_t>(stage)];
}
std::string_view json_name(DesiredPhase desired) {
  return desired == DesiredPhase::Running ? "running" : "stopped";
}

std::expected<RestartCause, std::string> read_restart_cause(const json& value) {
  if (!value.is_string()) {
    return std::unexpected(kestrune::record_io::invalid_type(value, "a string"));
  }
  // `get_ref` throws on a value of another type, so the string check above has to come first. The
  // reference points into `value`, no copy is made.
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kCauses.size(); ++i) {
    // The position of the row is the enumerator's value: "appExit" matches row 12 and gives
    // `RestartCause::AppExit`.
    if (kCauses[i].json == text) return static_cast<RestartCause>(i);
  }
  std::string expected;
  for (std::size_t i = 0; i < kCauses.size(); ++i) {
    if (i != 0) expected += ", ";
    expected += fmt::format("`{}`", kCauses[i].json);
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

// ---------------------------------------------------------------------------
// Writers: compact, members in declaration order.

std::string write_engine_failure(const EngineFailure& failure) {
  std::string out = R"({"stage":")";
  // Appended without escaping, as the name comes from the fixed table above. Free text goes
  // through `append_json_string`, which brings its own quotes; that is why the literal before it
  // ends at the colon.
  out += json_name(failure.stage);
  out += R"(","message":)";
  append_json_string(out, failure.message);
  out += R"(,"retryable":)";
  out += failure.retryable ? "true" : "false";
  out += R"(,"exitCode":)";
  append_optional_number(out, failure.exit_code);
  out += R"(,"signal":)";
  append_optional_number(out, failure.signal);
  out += R"(,"stderrTail":[)";
  for (std::size_t i = 0; i < failure.stderr_tail.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, failure.stderr_tail[i]);
  }
  out += "]}";
  return out;
}

std::string write_engine_state_snapshot(const EngineStateSnapshot& s) {
  // Doubled braces are fmt's way to write one literal brace. The text stops after `"failure":`,
  // and the lines below add the value and the closing brace.
  std::string out = fmt::format(
      R"({{"phase":"{}","desired":"{}","revision":{},"operationId":{},"attempt":{},"maxAttempts":{},"cause":"{}","failure":)",
      json_name(s.phase), json_name(s.desired), s.revision, s.operation_id, s.attempt,
      s.max_attempts, json_name(s.cause));
  out += s.failure ? write_engine_failure(*s.failure) : std::string("null");
  out += '}';
  return out;
}

json engine_failure_json(const EngineFailure& failure) {
  // Same members as in `write_engine_failure`, but nlohmann::json keeps object keys sorted, so
  // text dumped from this value begins with "exitCode" rather than "stage".
  return json{{"stage", json_name(failure.stage)},
              {"message", failure.message},
              {"retryable", failure.retryable},
              {"exitCode", failure.exit_code ? json(*failure.exit_code) : json(nullptr)},
              {"signal", failure.signal ? json(*failure.signal) : json(nullptr)},
              {"stderrTail", failure.stderr_tail}};
}

json engine_state_snapshot_json(const EngineStateSnapshot& s) {
  return json{{"phase", json_name(s.phase)},
              {"desired", json_name(s.desired)},
              {"revision", s.revision},
              {"operationId", s.operation_id},
              {"attempt", s.attempt},
              {"maxAttempts", s.max_attempts},
              {"cause", json_name(s.cause)},
              {"failure", s.failure ? engine_failure_json(*s.failure) : json(nullptr)}};
}

// ---------------------------------------------------------------------------
// EngineSupervisor

EngineOperation begin_engine_operation(EngineSupervisor& supervisor, bool stop) {
  {
    // Taken out under the lock and signalled after the lock is given up, so whatever `set` sets
    // off does not run with `current_mutex_` held.
    std::optional<StopSender> older;
    {
      std::lock_guard lk(supervisor.current_mutex_);
      older = std::move(supervisor.cancel_);
      // A moved-from optional still counts as filled. Without the reset,
      // `release_engine_operation` would take the empty shell for a live sender.
      supervisor.cancel_.reset();
    }
    if (older) older->set(true);  // every receiver of the older operation sees it cancelled
  }
  // Stored before the number is raised, so a thread that reads the new number also sees this wish
  // or a later one.
  supervisor.desired_running_.store(!stop, std::memory_order_release);
  // `fetch_add` returns the old value, hence the `+ 1`: the first operation gets 1, and 0 stays
  // the number of the initial snapshot. From here on the older operation's transitions are
  // dropped.
  const std::uint64_t id =
      supervisor.current_operation_id_.fetch_add(1, std::memory_order_acq_rel) + 1;
  StopSender sender;
  StopReceiver receiver = sender.subscribe();
  {
    std::lock_guard lk(supervisor.current_mutex_);
    // Kept beside the sender so that a release can tell whose sender is in the slot.
    supervisor.current_slot_id_ = id;
    supervisor.cancel_ = std::move(sender);
  }
  return EngineOperation{id, std::move(receiver)};
}

void set_engine_state(EngineSupervisor& supervisor, App& app, std::uint64_t operation_id,
                      EnginePhase phase, std::uint32_t attempt, RestartCause cause,
                      std::optional<EngineFailure> failure) {
  // An early way out without the lock; the test that decides is the one below.
  if (supervisor.current_operation_id_.load(std::memory_order_acquire) != operation_id) return;

  EngineStateSnapshot snapshot;
  {
    // The newest-operation check and the revision are taken again under the
    // write lock, so a stored snapshot never goes back in revision and a
    // superseded operation cannot overwrite a newer one's state.
    std::unique_lock lk(supervisor.snapshot_mutex_);
    if (supervisor.current_operation_id_.load(std::memory_order_acquire) != operation_id) return;
    snapshot.phase = phase;
    // Read from the switch rather than passed in, so the snapshot shows what the newest operation
    // asked for, whatever phase is being published.
    snapshot.desired = supervisor.desired_running_.load(std::memory_order_acquire)
                           ? DesiredPhase::Running
                           : DesiredPhase::Stopped;
    // Raised only for accepted transitions: the first one gets 1, and dropped ones leave no gap.
    snapshot.revision = supervisor.revision_.fetch_add(1, std::memory_order_acq_rel) + 1;
    snapshot.operation_id = operation_id;
    snapshot.attempt = attempt;
    snapshot.max_attempts = kEngineMaxAttempts;
    snapshot.cause = cause;
    snapshot.failure = std::move(failure);
    // Stored as a copy. The local one is emitted after the lock is released, so readers are not
    // held up by delivery, and `revision` tells a listener which of two events is newer.
    supervisor.snapshot_ = snapshot;
  }

  // Delivery errors of the event are of no consequence to the engine.
  (void)app.shell().emit(kEngineStateChangedEvent, engine_state_snapshot_json(snapshot));

  if (log::enabled(log::Level::Info, kEngineSupervisorLogTarget)) {
    log::info(kEngineSupervisorLogTarget, "engine_state_changed",
              {{"event", "engine_state_changed"},
               {"operation_id", std::to_string(operation_id)},
               {"phase", std::string(log_name(phase))},
               {"attempt", std::to_string(attempt)},
               {"cause", std::string(log_name(cause))}});
  }
}

AppError fail_engine_operation(EngineSupervisor& supervisor, App& app, std::uint64_t operation_id,
                               std::uint32_t attempt, RestartCause cause, EngineFailure failure) {
  // Copied first, because `failure` is moved into the snapshot. The caller gets its error even
  // when the transition itself is dropped.
  std::string message = failure.message;
  set_engine_state(supervisor, app, operation_id, EnginePhase::Failed, attempt, cause,
                   std::move(failure));
  return AppError::engine(std::move(message));
}

void release_engine_operation(EngineSupervisor& supervisor, std::uint64_t operation_id) {
  std::optional<StopSender> released;
  {
    std::lock_guard lk(supervisor.current_mutex_);
    // Keeps a late release from dropping a newer operation's sender: if operation 3 ends after 4
    // has filled the slot, 4 differs from 3 and nothing happens. A second release of the same
    // operation finds no sender.
    if (supervisor.current_slot_id_ != operation_id || !supervisor.cancel_) return;
    released = std::move(supervisor.cancel_);
    supervisor.cancel_.reset();
  }
  // `released` goes out of scope here: its receivers see the token closed, not cancelled.
}

EngineStateSnapshot engine_state_snapshot(const EngineSupervisor& supervisor) {
  std::shared_lock lk(supervisor.snapshot_mutex_);
  return supervisor.snapshot_;
}

// Tells the published phase, not whether a process is held; `engine_ensure_running_op` asks for
// both.
bool engine_is_running(const EngineSupervisor& supervisor) {
  return engine_state_snapshot(supervisor).phase == EnginePhase::Running;
}

Result<void> check_engine_operation(const StopReceiver& cancel) {
  // Only a value of true counts. A token closed by a release passes this checkpoint.
  if (cancel.value()) return fail(AppError::engine(std::string(kEngineOperationCancelled)));
  return {};
}

// ---------------------------------------------------------------------------
// EngineState

void EngineState::set_child(std::shared_ptr<EngineChild> child) {
  std::lock_guard lk(child_mutex_);
  child_ = std::move(child);
}

std::shared_ptr<EngineChild> EngineState::take_child() {
  std::lock_guard lk(child_mutex_);
  // Taking and emptying are one step under the lock, so of two concurrent callers just one
  // receives the child.
  return std::exchange(child_, nullptr);
}

bool EngineState::clear_child_if(std::uint32_t pid) {
  // Declared before the guard, as locals are destroyed in reverse order: the lock goes first, then
  // the child.
  std::shared_ptr<EngineChild> cleared;  // released outside the lock
  std::lock_guard lk(child_mutex_);
  // The pid comparison keeps a late report about an old process from emptying the slot of its
  // successor.
  if (!child_ || child_->pid() != pid) return false;
  cleared = std::exchange(child_, nullptr);
  return true;
}

std::shared_ptr<EngineChild> EngineState::child() const {
  std::lock_guard lk(child_mutex_);
  // The caller shares ownership, so the object stays valid even if the slot is emptied meanwhile.
  return child_;
}

void EngineState::push_stderr_line(std::string line) {
  std::lock_guard lk(tail_mutex_);
  // Making room before the append keeps the ring at 24 lines at most: the 25th line pushes out the
  // first.
  if (tail_.size() >= kEngineStderrTailLines) tail_.pop_front();
  tail_.push_back(std::move(line));
}

std::uint32_t EngineState::next_generation() {
  return generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

std::uint32_t EngineState::generation() const {
  return generation_.load(std::memory_order_acquire);
}

bool engine_process_present(const EngineState& state) {
  std::lock_guard lk(state.child_mutex_);
  // True while the slot is filled. The operating system is not asked whether the process still
  // lives.
  return state.child_ != nullptr;
}

std::vector<std::string> engine_stderr_tail(const EngineState& state) {
  std::lock_guard lk(state.tail_mutex_);
  return {state.tail_.begin(), state.tail_.end()};
}

void clear_engine_stderr_tail(EngineState& state) {
  std::lock_guard lk(state.tail_mutex_);
  state.tail_.clear();
}

}  // namespace kestrune::engine
