#pragma once
// Starting a child program, for the program, the engine and the browser
// launcher alike: what its descriptors are, which of ours it never sees, its
// signals, process group and environment are all said in one request.
//
//   SpawnRequest request{.program = "systemctl", .args = {"poweroff"}, .search_path = true};
//   request.fds = {ChildFd::null(), ChildFd::null(), ChildFd::null()};
//   auto pid = spawn_process(request);  // the error is an errno value
//
// A request is started with posix_spawn, which reports a program that cannot
// run as the error. One that asks for a parent-death signal or a umask is
// forked instead (posix_spawn offers neither): there the child reports a
// program that cannot run by writing `exec_failure_text` to its descriptor 2
// and ending with status 127 (126 when it could not be set up).

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// What one descriptor of the child is.
struct ChildFd {
  enum class Kind { Inherit, Null, Fd };
  Kind kind = Kind::Inherit;
  int fd = -1;  // for Fd: our descriptor, given to the child under its number

  // The descriptor as the child inherits it (or its absence).
  static ChildFd inherit() { return {Kind::Inherit, -1}; }
  // /dev/null, read-only as descriptor 0 and write-only as any other.
  static ChildFd null() { return {Kind::Null, -1}; }
  static ChildFd from(int ours) { return {Kind::Fd, ours}; }
};

struct SpawnRequest {
  std::string program;            // also the child's argv[0]
  std::vector<std::string> args;  // what follows argv[0]
  bool search_path = false;       // look `program` up in PATH
  // "NAME=value" entries; none: the child gets our environment.
  std::optional<std::vector<std::string>> environment;
  // The child's descriptors 0, 1, 2, ... in order. Our descriptors are
  // given first (in that order), then /dev/null is opened.
  std::vector<ChildFd> fds{ChildFd::inherit(), ChildFd::inherit(), ChildFd::inherit()};
  // No descriptor of ours beyond `fds` reaches the child, close-on-exec or not.
  bool close_other_fds = false;
  bool own_process_group = false;  // the child leads a new process group
  bool unblock_signals = false;    // the child starts with no signal blocked
  bool all_signals_default = false;
  std::vector<int> default_signals;  // handlers reset to their default

  // The signal the child gets when the thread that started it ends (so
  // the caller's thread must live as long as the child should).
  int parent_death_signal = 0;
  std::optional<mode_t> umask;
  std::string exec_failure_text;
};

// The child's pid, or the errno value of what failed.
[[nodiscard]] std::expected<pid_t, int> spawn_process(const SpawnRequest& request);

}  // namespace kestrune
