#pragma once
// The child-process facility of the engine: starts a program with piped
// standard streams and hands back two things, the child handle (pid, kill,
// terminate, the writing end of stdin) and the event stream that delivers the
// program's output lines and, last, its termination.
//
// The process is held through a pidfd, so signals always reach the process we
// started and never a later process that happens to get the same pid. The
// event stream reaps the process (waitid on the pidfd); nobody else waits for it.
//
//   auto spawned = spawn_piped_process(runtime, request);
//   while (auto event = co_await spawned->events->next()) { ... }

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/awaitable.h"
#include "engine/state.h"

namespace kestrune::engine {

// What one event of a process's stream carries.
struct ProcessEvent {
  enum class Kind : std::uint8_t { Stdout, Stderr, Error, Terminated };
  Kind kind = Kind::Stdout;
  std::string line;  // Stdout/Stderr: the line's bytes without its line feed; Error: the text
  std::optional<std::int32_t> exit_code;  // Terminated: the exit status, when it exited
  std::optional<std::int32_t> signal;     // Terminated: the signal that ended it
};

// The receiving end of a process's events, in arrival order. Output lines of
// one stream keep their order; the termination comes after both output streams
// reached their end (or after a short drain time, when a grandchild keeps a pipe open).
class ProcessEventStream {
 public:
  struct Shared;
  explicit ProcessEventStream(std::shared_ptr<Shared> shared);
  ~ProcessEventStream();
  ProcessEventStream(const ProcessEventStream&) = delete;
  ProcessEventStream& operator=(const ProcessEventStream&) = delete;

  // The next event, or nothing once the stream has ended.
  [[nodiscard]] awaitable<std::optional<ProcessEvent>> next();

 private:
  std::shared_ptr<Shared> shared_;
};

// The child handle. Dropping it closes the child's standard input and lets the
// process go on without waiting for it.
class PipedProcess final : public EngineChild {
 public:
  PipedProcess(std::uint32_t pid, int pidfd, int stdin_fd);
  ~PipedProcess() override;
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  [[nodiscard]] std::uint32_t pid() const override { return pid_; }
  // SIGKILL through the pidfd, and to the process group it leads. A process
  // that has already ended counts as killed.
  Result<void> kill() override;
  // SIGTERM through the pidfd. A process that has already ended counts as signalled.
  Result<void> terminate() override;
  // True once the process has ended (whether or not it has been reaped yet).
  [[nodiscard]] bool exited() const;

 private:
  Result<void> send_signal(int signo);
  std::uint32_t pid_;
  int pidfd_;
  int stdin_fd_;
};

struct ProcessSpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0], which is the program path
  // Set in the child's environment (replacing inherited values); the rest is inherited.
  std::vector<std::pair<std::string, std::string>> env;
};

struct SpawnedProcess {
  std::unique_ptr<ProcessEventStream> events;
  std::shared_ptr<PipedProcess> child;
};

// Starts the program. The error is the system's text ("No such file or
// directory (os error 2)"). The event stream runs on `runtime`. Callable from
// any thread.
[[nodiscard]] std::expected<SpawnedProcess, std::string> spawn_piped_process(
    Runtime& runtime, const ProcessSpawnRequest& request);

}  // namespace kestrune::engine
