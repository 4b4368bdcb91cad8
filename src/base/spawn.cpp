/*
 * Starts a child program from a request, by posix_spawn or by fork and exec. spawn_process picks
 * the way; both build the argument and environment pointers first and then apply the same steps in
 * the child: signals, process group, our descriptors, /dev/null, closing the rest, exec. With
 * posix_spawn a failed step comes back as the error, while after a fork it shows in the child's
 * exit status. The request must stay alive and unchanged during the call, since pointers into its
 * strings are used.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kestrune {

namespace {

// Pointers into the request's texts, built before the child exists (the
// forked child allocates nothing).
struct Arguments {
  explicit Arguments(const SpawnRequest& request) {
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (request.environment) {
      for (const auto& e : *request.environment) env.push_back(const_cast<char*>(e.c_str()));
      env.push_back(nullptr);
    }
  }
  // env is empty only when the request names no environment. A list given with no entries still
  // holds the closing null, so that child starts with no variables at all and not with ours.
  char* const* envp() const { return env.empty() ? environ : env.data(); }

  std::vector<char*> argv;
  std::vector<char*> env;
};

sigset_t default_set(const SpawnRequest& request) {
  sigset_t set;
  sigemptyset(&set);
  if (request.all_signals_default) sigfillset(&set);
  for (const int s : request.default_signals) sigaddset(&set, s);
  return set;
}

bool resets_signals(const SpawnRequest& request) {
  return request.all_signals_default || !request.default_signals.empty();
}

int null_flags(std::size_t target) {
  return target == 0 ? O_RDONLY : O_WRONLY;
}

// --- posix_spawn -------------------------------------------------------------

std::expected<pid_t, int> spawn_with_posix_spawn(const SpawnRequest& request) {
  const Arguments args(request);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (std::size_t i = 0; i < request.fds.size(); ++i) {
    const ChildFd& fd = request.fds[i];
    if (fd.kind == ChildFd::Kind::Fd) {
      posix_spawn_file_actions_adddup2(&actions, fd.fd, static_cast<int>(i));
    }
  }
  // Opening /dev/null waits until the copies are done, as it may land on a number still to be
  // copied: with fds {null, from(0)} our 0 must reach 1 before 0 is replaced.
  for (std::size_t i = 0; i < request.fds.size(); ++i) {
    if (request.fds[i].kind == ChildFd::Kind::Null) {
      posix_spawn_file_actions_addopen(&actions, static_cast<int>(i), "/dev/null", null_flags(i),
                                       0);
    }
  }
  // Added last because file actions run in the order they were added, and a source descriptor may
  // lie beyond the child's range.
  if (request.close_other_fds) {
    posix_spawn_file_actions_addclosefrom_np(&actions, static_cast<int>(request.fds.size()));
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An attribute set below has no effect unless its flag is set too.
  short flags = 0;
  if (request.unblock_signals) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    flags |= POSIX_SPAWN_SETSIGMASK;
  }
  if (resets_signals(request)) {
    const sigset_t set = default_set(request);
    posix_spawnattr_setsigdefault(&attr, &set);
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  if (request.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const int rc = request.search_path ? ::posix_spawnp(&pid, request.program.c_str(), &actions,
                                                      &attr, args.argv.data(), args.envp())
                                     : ::posix_spawn(&pid, request.program.c_str(), &actions, &attr,
                                                     args.argv.data(), args.envp());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// --- fork --------------------------------------------------------------------

[[noreturn]] void run_child(const SpawnRequest& request, const Arguments& args, pid_t parent,
                            const sigset_t& defaults) {
  // Only async-signal-safe calls from here on.
  if (request.unblock_signals) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  if (resets_signals(request)) {
    for (int s = 1; s < NSIG; ++s) {
      // SIGKILL and SIGSTOP cannot be changed; signal() just fails for them.
      if (sigismember(&defaults, s) == 1) signal(s, SIG_DFL);
    }
  }
  if (request.parent_death_signal != 0) {
    // The parent may have ended before the signal was armed.
    if (prctl(PR_SET_PDEATHSIG, request.parent_death_signal) != 0 || getppid() != parent) {
      _exit(126);
    }
  }
  if (request.own_process_group && setpgid(0, 0) != 0) _exit(126);
  for (std::size_t i = 0; i < request.fds.size(); ++i) {
    const ChildFd& fd = request.fds[i];
    if (fd.kind == ChildFd::Kind::Fd && dup2(fd.fd, static_cast<int>(i)) < 0) _exit(126);
  }
  for (std::size_t i = 0; i < request.fds.size(); ++i) {
    if (request.fds[i].kind != ChildFd::Kind::Null) continue;
    const int null = open("/dev/null", null_flags(i));
    if (null < 0) _exit(126);
    // open gives the lowest free number, which can be i itself if i was closed; it must then stay
    // open.
    if (null != static_cast<int>(i)) {
      if (dup2(null, static_cast<int>(i)) < 0) _exit(126);
      close(null);
    }
  }
  if (request.umask) umask(*request.umask);
  if (request.close_other_fds) close_range(static_cast<unsigned>(request.fds.size()), ~0U, 0);
  if (request.search_path) {
    execvpe(request.program.c_str(), args.argv.data(), args.envp());
  } else {
    execve(request.program.c_str(), args.argv.data(), args.envp());
  }
  // Only a failed exec gets here, as a successful one does not return.
  const std::string& text = request.exec_failure_text;
  if (!text.empty()) {
    [[maybe_unused]] const auto n = write(2, text.data(), text.size());
  }
  // _exit, so that exit handlers and buffered output copied from the parent do not run a second
  // time.
  _exit(127);
}

std::expected<pid_t, int> spawn_with_fork(const SpawnRequest& request) {
  const Arguments args(request);
  const sigset_t defaults = default_set(request);
  // The parent's pid is taken before the fork, for the child to hold against getppid().
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) run_child(request, args, parent, defaults);
  return pid;
}

}  // namespace

std::expected<pid_t, int> spawn_process(const SpawnRequest& request) {
  if (request.parent_death_signal != 0 || request.umask) return spawn_with_fork(request);
  return spawn_with_posix_spawn(request);
}

}  // namespace kestrune
