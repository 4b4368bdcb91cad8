// The engine lock and aria2c's start-up descriptors.
#include "../../vantoro/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/fixtures.h"

namespace vantoro {
namespace {

using namespace std::chrono_literals;

class StateLockTest : public kestrune::testing::SandboxTest {};

// The second attempt comes from the same process and must still fail, so the lock has to belong to
// an open file and not to the process, as an fcntl record lock would.
TEST_F(StateLockTest, SecondHolderWaitsBoundedAndGetsItOnceReleased) {
  const auto file = tmp_.path() / "vantoro.lock";
  auto first = StateLock::acquire(file, 100ms);
  ASSERT_TRUE(first.has_value()) << first.error();

  const auto started = std::chrono::steady_clock::now();
  auto second = StateLock::acquire(file, 200ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_NE(second.error().find("another engine still holds"), std::string::npos);

  // The lock moves through the closure into a local, whose destruction at the end of the lambda,
  // about 100 ms in, lets it go while the third attempt is waiting.
  std::thread release([lock = std::move(*first)]() mutable {
    std::this_thread::sleep_for(100ms);
    StateLock gone = std::move(lock);
  });
  auto third = StateLock::acquire(file, 5s);
  release.join();
  EXPECT_TRUE(third.has_value());
  // Both holders have the same pid, so this checks that the file holds exactly one line and that
  // taking the lock again did not append a second.
  EXPECT_EQ(kestrune::testing::read_file(file), std::to_string(::getpid()) + "\n");
}

TEST_F(StateLockTest, AChildThatInheritedTheLockKeepsItUntilItEnds) {
  const auto file = tmp_.path() / "vantoro.lock";
  auto lock = StateLock::acquire(file, 100ms);
  ASSERT_TRUE(lock.has_value());
  // A stand-in for aria2c: sleeps, reads its conf from descriptor 3.
  const auto script = tmp_.path() / "fake-aria2c";
  // The script cuts the option name off its first argument and prints the file that is left. Its
  // half-second sleep keeps the inherited descriptors open well past the 100 ms attempt below.
  kestrune::testing::write_file(
      script, "#!/bin/sh\ncat \"${1#--conf-path=}\"\necho umask=$(umask)\nsleep 0.5\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ::umask(077);
  auto child = spawn_aria2c(script.string(), "secret=1\n", lock->fd());
  ASSERT_TRUE(child.has_value()) << child.error();
  *lock = std::move(*StateLock::acquire(tmp_.path() / "other.lock", 100ms));  // our copy is gone

  // The lock object now holds other.lock, so a refusal here comes from the descriptor the child
  // inherited.
  EXPECT_FALSE(StateLock::acquire(file, 100ms).has_value());
  std::string out;
  char buf[256];
  ssize_t n = 0;
  while ((n = ::read(child->stdout_fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  EXPECT_EQ(out, "secret=1\numask=0077\n");
  EXPECT_TRUE(StateLock::acquire(file, 1s).has_value());
  ::close(child->stdout_fd);
  ::close(child->stderr_fd);
}

// Everything the child's end of a pipe gave until it closed.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Aria2cSpawnTest : public kestrune::testing::SandboxTest {};

// What aria2c finds at its start: the configuration on descriptor 3, the lock
// on 4 and nothing beyond, no stdin, no blocked signal, SIGPIPE at its
// default even when the adapter ignores it, and the mask it was given.
TEST_F(Aria2cSpawnTest, TheChildGetsItsDescriptorsSignalsAndUmask) {
  const auto script = tmp_.path() / "aria2c";
  // $$ remains the script's own pid inside $( ), so the /proc lookups see the descriptors the
  // script was started with and not those of a subshell.
  kestrune::testing::write_file(script, R"sh(#!/bin/sh
echo "args:$*"
echo "conf:$(cat /dev/fd/3)"
[ -e /proc/$$/fd/4 ] && echo "fd4:open" || echo "fd4:closed"
[ -e /proc/$$/fd/5 ] && echo "fd5:open" || echo "fd5:closed"
echo "stdin:$(readlink /proc/$$/fd/0)"
echo "umask:$(umask)"
echo "to stderr" >&2
# Read in the shell's own place: a forking shell blocks signals for a moment.
exec grep -E '^Sig(Blk|Ign)' /proc/self/status
)sh");
  ::chmod(script.c_str(), 0755);
  const int lock = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  const int stray = ::open(script.c_str(), O_RDONLY);  // not close-on-exec, yet not inherited
  ASSERT_GE(stray, 0);

  // Blocked and ignored signals both survive exec, so without a reset in the child they would show
  // up in its status.
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &before);
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto child = spawn_aria2c(script.string(), "secret=1", lock, 027);
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(stray);
  ::close(lock);
  // Checked after the signal state is restored, because a failed ASSERT returns at once and would
  // leave it changed for later tests.
  ASSERT_TRUE(child.has_value()) << child.error();

  // Reading stdout to its end before touching stderr works because the script writes one short
  // line there; output larger than the pipe's buffer would block the child and this read with it.
  const std::string out = read_all(child->stdout_fd);
  EXPECT_EQ(read_all(child->stderr_fd), "to stderr\n");
  EXPECT_EQ(wait_exit_code(child->pid), 0);
  EXPECT_NE(out.find("args:--conf-path=/dev/fd/3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("conf:secret=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("fd4:open\nfd5:closed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("stdin:/dev/null\n"), std::string::npos) << out;
  EXPECT_NE(out.find("umask:0027\n"), std::string::npos) << out;
  // These masks hold one bit per signal, number n at bit n-1: with the usual Linux numbers a
  // blocked SIGUSR1 (10) would show as hex 200 and an ignored SIGPIPE (13) as 1000.
  EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << out;
}

TEST_F(Aria2cSpawnTest, AProgramThatCannotRunEndsWithStatus127AndSaysSo) {
  // The spawn itself succeeds, since the program is found missing in the child; the failure
  // reaches the caller as stderr text and an exit status.
  auto child = spawn_aria2c((tmp_.path() / "no-such-aria2c").string(), "", -1);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(read_all(child->stdout_fd), "");
  EXPECT_EQ(read_all(child->stderr_fd), "vantoro: cannot run aria2c\n");
  EXPECT_EQ(wait_exit_code(child->pid), 127);
}

}  // namespace
}  // namespace vantoro
