/*
 * Starts real shell children through spawn_process and judges them by what they write into pipes
 * and by their exit status. Each test fills a SpawnRequest, spawns, drains the pipes to end of
 * file and then reaps the child. Signal mask, umask and environment belong to the whole test
 * process or its thread, so tests that change them put them back right after the spawn.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace kestrune {
namespace {

// Owns both ends of a pipe. They are close-on-exec, so a child holds an end only where the request
// hands it over, and a leaked write end can't delay end of file. A closed end becomes -1, which
// makes closing twice harmless.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fds[0] >= 0) ::close(std::exchange(fds[0], -1));
  }
  void close_write() {
    if (fds[1] >= 0) ::close(std::exchange(fds[1], -1));
  }
  // Everything written until the last writer closed.
  std::string drain() {
    // Our own write end has to go first: while it is open, read never reports end of file and the
    // loop would hang.
    close_write();
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      // A signal may interrupt the read before any data came; that is no end of file, so it is
      // tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  int fds[2] = {-1, -1};
};

// Reaps the child and gives the raw wait status, to be taken apart with WIFEXITED and the like. It
// blocks until the child ends, so pipes are drained beforehand.
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

SpawnRequest shell(std::string script) {
  return SpawnRequest{.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

// One child, run both ways (posix_spawn, and fork for a umask), sees what
// was asked: its descriptors, none of ours, its environment, its group and
// its signals.
TEST(SpawnTest, TheChildGetsTheDescriptorsEnvironmentGroupAndSignalsAsked) {
  for (const bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "fork" : "posix_spawn");
    Pipe out, err, extra;
    // Opened without O_CLOEXEC on purpose, so that only close_other_fds can keep it from the
    // child.
    const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(stray, 0);
    SpawnRequest request = shell(
        "echo \"stdin:$(readlink /proc/$$/fd/0)\"; echo oops >&2; echo extra >&3;"
        "[ -e /proc/$$/fd/" +
        std::to_string(stray) +
        " ] && echo stray:open || echo stray:closed;"
        "echo \"env:$ONLY\"; env | wc -l;"
        "echo \"group:$(cut -d' ' -f5 /proc/$$/stat) pid:$$\";"
        "exec grep -E '^Sig(Blk|Ign)' /proc/self/status");
    request.environment = std::vector<std::string>{"ONLY=this"};
    // The position in the list is the descriptor number in the child: 0 reads /dev/null, 1, 2 and
    // 3 are the pipes the script writes to.
    request.fds = {ChildFd::null(), ChildFd::from(out.fds[1]), ChildFd::from(err.fds[1]),
                   ChildFd::from(extra.fds[1])};
    request.close_other_fds = true;
    request.own_process_group = true;
    request.unblock_signals = true;
    request.all_signals_default = true;
    // Asking for a umask is what selects the fork path; all else in the request stays the same for
    // both rounds.
    if (forked) request.umask = 022;

    // SIGUSR1 is blocked and SIGUSR2 ignored in the parent, because a child inherits both across
    // exec. Without this the checks on SigBlk and SigIgn would pass even if the request's signal
    // flags did nothing.
    sigset_t usr1, before;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &before);
    const auto old_usr2 = ::signal(SIGUSR2, SIG_IGN);
    // Disposition and mask are restored before the result is asserted, so a failed spawn can't
    // leave them changed for later tests.
    const auto pid = spawn_process(request);
    ::signal(SIGUSR2, old_usr2);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(stray);
    ASSERT_TRUE(pid.has_value()) << pid.error();

    const std::string text = out.drain();
    EXPECT_EQ(err.drain(), "oops\n");
    EXPECT_EQ(extra.drain(), "extra\n");
    const int status = wait_status(*pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A child leading its own process group has a group id equal to its pid, so both numbers must
    // be the one spawn_process returned.
    const std::string group = "group:" + std::to_string(*pid) + " pid:" + std::to_string(*pid);
    for (const std::string& line :
         {std::string("stdin:/dev/null"), std::string("stray:closed"), std::string("env:this"),
          group, std::string("SigBlk:\t0000000000000000")}) {
      EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << " in\n" << text;
    }
    // The C library keeps its own signals; SIGUSR2, which we ignored, is back at its default.
    const auto ignored = text.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << text;
    // The label "SigIgn:\t" is 8 characters long and 16 hex digits follow. Signal n is bit n - 1,
    // so with SIGUSR2 as 12 the bit tested is 0x800.
    const auto mask = std::stoull(text.substr(ignored + 8, 16), nullptr, 16);
    EXPECT_EQ(mask & (1ULL << (SIGUSR2 - 1)), 0U) << text;
    // The shell adds PWD and the like; ours (PATH, HOME, ...) are gone.
    EXPECT_EQ(text.find("PATH="), std::string::npos);
  }
}

TEST(SpawnTest, WithoutRequestsTheChildInheritsOurStateAndUmask) {
  Pipe out;
  SpawnRequest request = shell("echo \"$SPAWN_TEST_MARK $(umask)\"");
  request.fds = {ChildFd::null(), ChildFd::from(out.fds[1]), ChildFd::inherit()};
  ::setenv("SPAWN_TEST_MARK", "inherited", 1);
  // Set only around the spawn: the child copies the umask when it is created, so restoring it at
  // once doesn't affect what the script prints.
  const mode_t old = ::umask(027);
  const auto pid = spawn_process(request);
  ::umask(old);
  ::unsetenv("SPAWN_TEST_MARK");
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(out.drain(), "inherited 0027\n");
  wait_status(*pid);

  Pipe forked;
  // The first drain closed the old write end, so the request needs a new descriptor before it is
  // used again.
  request.fds[1] = ChildFd::from(forked.fds[1]);
  request.umask = 077;
  const auto second = spawn_process(request);
  ASSERT_TRUE(second.has_value());
  // The marker was unset before this spawn, so its place is empty and only the blank and the
  // requested umask remain.
  EXPECT_EQ(forked.drain(), " 0077\n");
  wait_status(*second);
}

// posix_spawn reports a program that cannot run; the forked child says so
// on its descriptor 2 and ends with 127.
TEST(SpawnTest, AProgramThatCannotRunIsReportedByEachWay) {
  for (const bool search : {false, true}) {
    SCOPED_TRACE(search);
    SpawnRequest request{.program = search ? "kestrune-no-such-program" : "/nonexistent/program",
                         .search_path = search};
    const auto pid = spawn_process(request);
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error(), ENOENT);
  }
  Pipe err;
  // With a umask the child is forked first and exec fails inside it, so spawn_process still
  // returns a pid. The failure shows only in the pipe and the exit status.
  SpawnRequest request{.program = "/nonexistent/program",
                       .fds = {ChildFd::null(), ChildFd::null(), ChildFd::from(err.fds[1])},
                       .umask = 077,
                       .exec_failure_text = "cannot run it\n"};
  const auto pid = spawn_process(request);
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(err.drain(), "cannot run it\n");
  const int status = wait_status(*pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
}

// The child gets its death signal when the thread that started it ends. The
// thread waits until the child runs (and so has armed the signal) first.
TEST(SpawnTest, TheDeathSignalArrivesWhenTheStartingThreadEnds) {
  Pipe out;
  // Begins as an error, so the assertion after the join fails if the thread never stored a result.
  std::expected<pid_t, int> pid = std::unexpected(0);
  std::string first;
  std::thread starter([&] {
    // exec keeps the pid, so the process the signal ends is the one waited for. The long sleep
    // rules out a normal exit in the meantime.
    SpawnRequest request = shell("echo running; exec sleep 600");
    request.fds = {ChildFd::null(), ChildFd::from(out.fds[1]), ChildFd::inherit()};
    request.parent_death_signal = SIGTERM;
    pid = spawn_process(request);
    // Closed before reading, so a child that died without writing gives end of file instead of a
    // read that never returns.
    out.close_write();
    char buf[16];
    const ssize_t n = ::read(out.fds[0], buf, sizeof buf);
    if (n > 0) first.assign(buf, static_cast<std::size_t>(n));
  });
  starter.join();
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(first, "running\n");
  const int status = wait_status(*pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace kestrune
