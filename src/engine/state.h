#pragma once
// What the program knows about the engine process and its life cycle.
//
// `EngineSupervisor` holds the published `EngineStateSnapshot`, the current
// supervisor operation (its number and cancel token) and the operation lock
// that stop, restart, ensure-running and recovery hold while they run.
// `EngineState` holds the engine child process, the ring of its last standard
// error lines and the process generation counter.
//
// Every accepted transition replaces the snapshot, emits "engine-state-changed"
// with the snapshot as payload and writes one "engine_state_changed" record.
// Only the newest operation publishes: `begin_engine_operation` cancels the one
// before it, whose later transitions are dropped without a word.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/sync.h"

namespace kestrune {
class App;
}

namespace kestrune::engine {

inline constexpr std::uint32_t kEngineMaxAttempts = 5;
inline constexpr std::size_t kEngineStderrTailLines = 24;
inline constexpr std::string_view kEngineStateChangedEvent = "engine-state-changed";
inline constexpr std::string_view kEngineSupervisorLogTarget = "engine_supervisor";
// The text with which a superseded operation ends at its next checkpoint.
inline constexpr std::string_view kEngineOperationCancelled = "Engine operation cancelled";

// --- enumerations (JSON names in camelCase; log names capitalised) ------------

enum class EnginePhase : std::uint8_t {
  Stopped,
  Preparing,
  Starting,
  Probing,
  Initializing,
  Stabilizing,
  Running,
  Recovering,
  Stopping,
  Cleaning,
  Failed,
};

enum class RestartCause : std::uint8_t {
  Initial,
  Startup,
  ManualRestart,
  SettingsChange,
  FailureRetry,
  SessionRecovery,
  RuntimeCrash,
  RpcUnhealthy,
  PortConflict,
  UpdateInstall,
  UpdateInstallFailed,
  AppRelaunch,
  AppExit,
  UserCancelled,
};

enum class EngineStage : std::uint8_t {
  Configuration,
  Spawn,
  Probe,
  Contract,
  Initialization,
  Stability,
  Runtime,
  Shutdown,
  Recovery,
};

enum class DesiredPhase : std::uint8_t { Running, Stopped };

[[nodiscard]] std::string_view json_name(EnginePhase phase);     // "stopped"
[[nodiscard]] std::string_view log_name(EnginePhase phase);      // "Stopped"
[[nodiscard]] std::string_view json_name(RestartCause cause);    // "manualRestart"
[[nodiscard]] std::string_view log_name(RestartCause cause);     // "ManualRestart"
[[nodiscard]] std::string_view json_name(EngineStage stage);     // "probe"
[[nodiscard]] std::string_view json_name(DesiredPhase desired);  // "running"

// A cause sent by the front end: exactly one of the JSON names (case matters).
// The error is the reader's text ("unknown variant `ManualRestart`, expected one of ...").
[[nodiscard]] std::expected<RestartCause, std::string> read_restart_cause(
    const nlohmann::json& value);

// --- records -----------------------------------------------------------------

struct EngineFailure {
  EngineStage stage = EngineStage::Runtime;
  std::string message;
  bool retryable = false;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  std::vector<std::string> stderr_tail;  // oldest first

  friend bool operator==(const EngineFailure&, const EngineFailure&) = default;
};

struct EngineStateSnapshot {
  EnginePhase phase = EnginePhase::Stopped;
  DesiredPhase desired = DesiredPhase::Stopped;
  std::uint64_t revision = 0;
  std::uint64_t operation_id = 0;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = kEngineMaxAttempts;
  RestartCause cause = RestartCause::Initial;
  std::optional<EngineFailure> failure;

  friend bool operator==(const EngineStateSnapshot&, const EngineStateSnapshot&) = default;
};

// The compact JSON text, members in declaration order:
// {"phase":"stopped","desired":"stopped","revision":0,"operationId":0,"attempt":0,"maxAttempts":5,"cause":"initial","failure":null}
[[nodiscard]] std::string write_engine_state_snapshot(const EngineStateSnapshot& snapshot);
[[nodiscard]] std::string write_engine_failure(const EngineFailure& failure);
// The same as JSON values (for events, command results and the diagnostics report).
[[nodiscard]] nlohmann::json engine_state_snapshot_json(const EngineStateSnapshot& snapshot);
[[nodiscard]] nlohmann::json engine_failure_json(const EngineFailure& failure);

// --- EngineSupervisor --------------------------------------------------------

// What a supervisor operation holds: its number and the receiving side of its
// cancel token (true: cancelled; closed without true: released).
struct EngineOperation {
  std::uint64_t id = 0;
  StopReceiver cancel;
};

class EngineSupervisor {
 public:
  EngineSupervisor() = default;
  EngineSupervisor(const EngineSupervisor&) = delete;
  EngineSupervisor& operator=(const EngineSupervisor&) = delete;

  // Held by a supervisor operation for its whole run. Take it only after
  // `begin_engine_operation`, so a newer operation cancels an older one at once.
  [[nodiscard]] AsyncMutex& operation_lock() { return operation_lock_; }

  // The desired-running switch: true while the newest operation wants the engine running.
  [[nodiscard]] bool desired_running() const { return desired_running_.load(); }

 private:
  friend EngineOperation begin_engine_operation(EngineSupervisor&, bool);
  friend void set_engine_state(EngineSupervisor&, App&, std::uint64_t, EnginePhase, std::uint32_t,
                               RestartCause, std::optional<EngineFailure>);
  friend void release_engine_operation(EngineSupervisor&, std::uint64_t);
  friend EngineStateSnapshot engine_state_snapshot(const EngineSupervisor&);

  mutable std::shared_mutex snapshot_mutex_;
  EngineStateSnapshot snapshot_;  // guarded by snapshot_mutex_
  AsyncMutex operation_lock_;
  std::mutex current_mutex_;
  std::uint64_t current_slot_id_ = 0;  // guarded by current_mutex_
  std::optional<StopSender> cancel_;   // guarded by current_mutex_
  std::atomic<std::uint64_t> revision_{0};
  std::atomic<std::uint64_t> current_operation_id_{0};
  std::atomic<bool> desired_running_{false};
};

// Starts a new operation: cancels the current one, sets the desired phase
// (stopped when `stop`), and returns the new number (the first is 1) and token.
[[nodiscard]] EngineOperation begin_engine_operation(EngineSupervisor& supervisor, bool stop);

// Publishes a transition of operation `operation_id`; dropped when a newer
// operation has begun.
void set_engine_state(EngineSupervisor& supervisor, App& app, std::uint64_t operation_id,
                      EnginePhase phase, std::uint32_t attempt, RestartCause cause,
                      std::optional<EngineFailure> failure);

// Publishes phase failed with `failure` and returns the Engine error with its message.
[[nodiscard]] AppError fail_engine_operation(EngineSupervisor& supervisor, App& app,
                                             std::uint64_t operation_id, std::uint32_t attempt,
                                             RestartCause cause, EngineFailure failure);

// Ends operation `operation_id` without cancelling it (its token closes).
void release_engine_operation(EngineSupervisor& supervisor, std::uint64_t operation_id);

// Releases an operation on every way out of the scope that runs it. Taken
// right after the operation lock, so the operation ends before the lock is
// given up.
class EngineOperationRelease {
 public:
  EngineOperationRelease(EngineSupervisor& supervisor, std::uint64_t operation_id)
      : supervisor_(supervisor), operation_id_(operation_id) {}
  ~EngineOperationRelease() { release_engine_operation(supervisor_, operation_id_); }
  EngineOperationRelease(const EngineOperationRelease&) = delete;
  EngineOperationRelease& operator=(const EngineOperationRelease&) = delete;

 private:
  EngineSupervisor& supervisor_;
  std::uint64_t operation_id_;
};

[[nodiscard]] EngineStateSnapshot engine_state_snapshot(const EngineSupervisor& supervisor);
[[nodiscard]] bool engine_is_running(const EngineSupervisor& supervisor);

// A checkpoint of a supervisor sequence: the Engine error "Engine operation
// cancelled" once the operation's token says so.
[[nodiscard]] Result<void> check_engine_operation(const StopReceiver& cancel);

// --- EngineState -------------------------------------------------------------

// The engine child process as the launch primitives hand it over.
class EngineChild {
 public:
  virtual ~EngineChild() = default;
  [[nodiscard]] virtual std::uint32_t pid() const = 0;
  // Kills the process at once (no grace period).
  virtual Result<void> kill() = 0;
  // Asks the process to end (SIGTERM); it may take its time, or ignore it.
  virtual Result<void> terminate() = 0;
};

class EngineState {
 public:
  EngineState() = default;
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  // --- child slot (filled at spawn, emptied at stop or when the process ends) ---
  void set_child(std::shared_ptr<EngineChild> child);
  // Empties the slot and returns what it held.
  [[nodiscard]] std::shared_ptr<EngineChild> take_child();
  // Empties the slot only if it still holds the process `pid`; true when it did.
  bool clear_child_if(std::uint32_t pid);
  [[nodiscard]] std::shared_ptr<EngineChild> child() const;

  // --- standard-error ring ---
  // Appends a line, dropping the oldest when the ring is full.
  void push_stderr_line(std::string line);

  // Held by the launch primitives for a whole preparation and spawn, and for a
  // whole kill, so that a kill waits for a start being prepared and two
  // preparations never overlap. The slot itself is locked only for short looks.
  [[nodiscard]] std::mutex& launch_mutex() { return launch_mutex_; }

  // --- process generation ---
  // Raises the generation (at spawn, and when the process is taken for
  // stopping) and returns the new value.
  std::uint32_t next_generation();
  [[nodiscard]] std::uint32_t generation() const;

 private:
  friend bool engine_process_present(const EngineState&);
  friend std::vector<std::string> engine_stderr_tail(const EngineState&);
  friend void clear_engine_stderr_tail(EngineState&);

  std::mutex launch_mutex_;
  mutable std::mutex child_mutex_;
  std::shared_ptr<EngineChild> child_;  // guarded by child_mutex_
  mutable std::mutex tail_mutex_;
  std::deque<std::string> tail_;  // guarded by tail_mutex_
  std::atomic<std::uint32_t> generation_{0};
};

[[nodiscard]] bool engine_process_present(const EngineState& state);
[[nodiscard]] std::vector<std::string> engine_stderr_tail(const EngineState& state);
void clear_engine_stderr_tail(EngineState& state);

}  // namespace kestrune::engine
