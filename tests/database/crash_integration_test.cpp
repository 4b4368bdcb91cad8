// A writer killed with SIGKILL in the middle of its stream leaves a sound
// file holding only whole rows, and every row it reported as committed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "database/history.h"
#include "database/history_db.h"
#include "support/fixtures.h"

extern char** environ;

namespace kestrune::database {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;

// The writer child with its standard output on a pipe.
class Writer {
 public:
  Writer(const std::filesystem::path& db) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string program = (testing::test_bin_dir() / "history-writer").string();
    const std::string path = db.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    read_fd_ = fds[0];
    if (rc != 0) throw std::runtime_error("spawn history-writer failed");
  }
  ~Writer() {
    kill_now();
    if (read_fd_ >= 0) close(read_fd_);
  }

  // Reads reported row numbers until `want` rows are committed or the
  // deadline passes; returns the highest number seen (-1 for none).
  long wait_for_rows(long want, steady_clock::duration limit) {
    const auto deadline = steady_clock::now() + limit;
    while (last_ + 1 < want && steady_clock::now() < deadline) {
      // Bounded wait: a writer that hangs must not hang the test.
      pollfd pfd{read_fd_, POLLIN, 0};
      if (poll(&pfd, 1, 1000) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(read_fd_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
        last_ = std::stol(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
      }
    }
    return last_;
  }

  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    killed_by_signal_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    pid_ = -1;
  }
  [[nodiscard]] bool killed_by_signal() const { return killed_by_signal_; }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::string pending_;
  long last_ = -1;
  bool killed_by_signal_ = false;
};

class CrashTest : public testing::SandboxTest {};

TEST_F(CrashTest, AKilledWriterLeavesASoundFileWithOnlyWholeRows) {
  const auto db = tmp_.path() / "data" / "history.db";
  long reported = -1;
  {
    Writer writer(db);
    reported = writer.wait_for_rows(150, std::chrono::seconds(60));
    ASSERT_GE(reported, 0) << "the writer reported no row";
    writer.kill_now();  // mid-stream: it is still writing
    ASSERT_TRUE(writer.killed_by_signal());
  }

  auto c = open_history_database(db);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(check_history_integrity(*c).value(), "ok");

  auto rows = list_history_records(*c, std::nullopt);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  // Every row reported as committed survived the kill (synchronous=FULL)...
  ASSERT_GE(static_cast<long>(rows->size()), reported + 1);
  // ...and nothing beyond the one row that may have committed unreported.
  ASSERT_LE(static_cast<long>(rows->size()), reported + 2);

  std::vector<bool> seen(rows->size(), false);
  for (const auto& r : *rows) {
    SCOPED_TRACE(r.gid);
    const long n = std::stol(r.gid.substr(1));
    ASSERT_LT(n, static_cast<long>(seen.size()));
    seen[static_cast<std::size_t>(n)] = true;
    EXPECT_EQ(r.name, "name-" + r.gid);
    EXPECT_EQ(r.total_length, n);
    ASSERT_TRUE(r.meta.has_value());
    const json meta = json::parse(*r.meta);
    EXPECT_EQ(meta["n"], n);
    EXPECT_EQ(meta["pad"], std::string(6000, static_cast<char>('a' + n % 26)));
    // The birth went in the same transaction as the record.
    auto birth = get_task_birth(*c, r.gid);
    ASSERT_TRUE(birth.has_value());
    EXPECT_EQ(*birth, r.added_at);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
  auto births = db_query_single_value(*c, "SELECT COUNT(*) FROM task_birth", {});
  EXPECT_EQ(births.value(), static_cast<std::int64_t>(rows->size()));
}

}  // namespace
}  // namespace kestrune::database
