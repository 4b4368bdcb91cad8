#pragma once
// A child process for tests: started with chosen arguments and environment,
// its standard streams piped, stopped by its pid (never by name).

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

class SpawnedProcess {
 public:
  // `env` is added to (and overrides) the test's own environment; a value of
  // nullopt removes the variable.
  SpawnedProcess(std::string program, std::vector<std::string> args,
                 std::map<std::string, std::optional<std::string>> env = {});
  ~SpawnedProcess();  // SIGKILLs the child when it still runs
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void write_stdin(const std::string& text);
  void close_stdin();
  // Waits for the exit; the exit status, 128+signal when killed, nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  // Everything the child wrote so far (read without blocking).
  std::string stdout_text();
  std::string stderr_text();

 private:
  void drain();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
  std::optional<int> status_;
};

}  // namespace kestrune::testing
