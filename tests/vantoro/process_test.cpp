// The engine lock and aria2c's start-up descriptors.
#include "../../vantoro/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/fixtures.h"

namespace vantoro {
namespace {

using namespace std::chrono_literals;

class StateLockTest : public kestrune::testing::SandboxTest {};

TEST_F(StateLockTest, SecondHolderWaitsBoundedAndGetsItOnceReleased) {
  const auto file = tmp_.path() / "vantoro.lock";
  auto first = StateLock::acquire(file, 100ms);
  ASSERT_TRUE(first.has_value()) << first.error();

  const auto started = std::chrono::steady_clock::now();
  auto second = StateLock::acquire(file, 200ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_NE(second.error().find("another engine still holds"), std::string::npos);

  std::thread release([lock = std::move(*first)]() mutable {
    std::this_thread::sleep_for(100ms);
    StateLock gone = std::move(lock);
  });
  auto third = StateLock::acquire(file, 5s);
  release.join();
  EXPECT_TRUE(third.has_value());
  EXPECT_EQ(kestrune::testing::read_file(file), std::to_string(::getpid()) + "\n");
}

TEST_F(StateLockTest, AChildThatInheritedTheLockKeepsItUntilItEnds) {
  const auto file = tmp_.path() / "vantoro.lock";
  auto lock = StateLock::acquire(file, 100ms);
  ASSERT_TRUE(lock.has_value());
  // A stand-in for aria2c: sleeps, reads its conf from descriptor 3.
  const auto script = tmp_.path() / "fake-aria2c";
  kestrune::testing::write_file(
      script, "#!/bin/sh\ncat \"${1#--conf-path=}\"\necho umask=$(umask)\nsleep 0.5\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ::umask(077);
  auto child = spawn_aria2c(script.string(), "secret=1\n", lock->fd());
  ASSERT_TRUE(child.has_value()) << child.error();
  *lock = std::move(*StateLock::acquire(tmp_.path() / "other.lock", 100ms));  // our copy is gone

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

}  // namespace
}  // namespace vantoro
