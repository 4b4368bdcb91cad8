/*
 * Tests for a log file that rotates by size, the JSON logger that writes to one, the hooks that
 * record a crash, and the plain lines written without that logger. The file tests use small limits
 * and a FakeClock, so rotated names are predictable. The logger tests install a process-wide
 * logger in SetUp, remove it in TearDown and read the live log back. In the fatal cases a forked
 * child logs and dies, then the parent reads what it left in the shared directory.
 */
#include "app/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/log.h"
#include "support/fixtures.h"

namespace kestrune::logging {
namespace {

using nlohmann::json;
using std::chrono::system_clock;
using testing::read_file;
using testing::write_file;

// A line feed at the end gives no empty last entry, and a file that can't be opened gives an empty
// vector.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The text with every decimal digit replaced by '9', to compare shapes.
std::string digit_shape(std::string s) {
  for (auto& c : s) {
    if (c >= '0' && c <= '9') c = '9';
  }
  return s;
}

std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

std::vector<std::string> dir_listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// 2026-03-05 07:09:01 UTC, moved on by hand.
struct FakeClock {
  system_clock::time_point now = system_clock::from_time_t(1772694541);
  bool tick = false;  // move on a second at every reading
  // The returned function keeps a pointer to this object, so the FakeClock must stay in place and
  // outlive whatever reads it; changes to now or tick apply from the next reading.
  WallClock fn() {
    return [this] {
      const auto at = now;
      if (tick) now += std::chrono::seconds(1);
      return at;
    };
  }
};

class RotatingLogFileTest : public testing::SandboxTest {
 protected:
  fs::path dir() const { return tmp_.path() / "logs"; }
  fs::path live() const { return dir() / "kestrune.log"; }

  // ASSERT_TRUE can't be used in a helper that returns a value, so a failed open is reported here
  // and comes back as null.
  std::unique_ptr<RotatingLogFile> open(std::uint64_t limit) {
    auto file = RotatingLogFile::open({.dir = dir(), .limit_bytes = limit, .now = clock_.fn()});
    EXPECT_TRUE(file.has_value());
    return file ? std::move(*file) : nullptr;
  }

  FakeClock clock_;
};

TEST(RotatedLogName, IsUtcWithTwoDigitParts) {
  EXPECT_EQ(rotated_log_name(system_clock::from_time_t(1772694541)),
            "kestrune_2026-03-05_07-09-01.log");
  EXPECT_EQ(rotated_log_name(system_clock::from_time_t(0)), "kestrune_1970-01-01_00-00-00.log");
}

TEST_F(RotatingLogFileTest, CreatesTheDirectoryAndAppends) {
  auto file = open(kLogRotateBytes);
  file->append_line("one");
  file->append_line("two");
  EXPECT_EQ(read_file(live()), "one\ntwo\n");
  // A writer that still holds a replaced logger must not reopen its file.
  file->close();
  fs::remove(live());
  // Closing is final, whereas an open file whose path was removed is created again by the next
  // line.
  file->append_line("late");
  EXPECT_FALSE(fs::exists(live()));
}

TEST_F(RotatingLogFileTest, TheLogIsTheUsersOwnNewOrOld) {
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  open(kLogRotateBytes)->append_line("new");
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(live()), 0600u);

  // What an earlier version left readable by everyone is tightened at the next open.
  write_file(dir() / "kestrune_2026-03-05_07-09-01.log", "old");
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(live().c_str(), 0644), 0);
  ASSERT_EQ(::chmod((dir() / "kestrune_2026-03-05_07-09-01.log").c_str(), 0644), 0);
  open(kLogRotateBytes)->append_line("again");
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(live()), 0600u);
  EXPECT_EQ(mode_of(dir() / "kestrune_2026-03-05_07-09-01.log"), 0600u);
}

TEST_F(RotatingLogFileTest, RotatesOnOpenAtTheLimitOnly) {
  // 99 bytes is below the limit of 100, so opening leaves the file in place; at 100 bytes it
  // counts as full and is moved aside before a line is written.
  write_file(live(), std::string(99, 'x'));
  open(100).reset();
  EXPECT_EQ(dir_listing(dir()), (std::vector<std::string>{"kestrune.log"}));

  write_file(live(), std::string(100, 'x'));
  auto file = open(100);
  EXPECT_EQ(dir_listing(dir()),
            (std::vector<std::string>{"kestrune.log", "kestrune_2026-03-05_07-09-01.log"}));
  EXPECT_EQ(read_file(live()), "");
  EXPECT_EQ(read_file(dir() / "kestrune_2026-03-05_07-09-01.log"), std::string(100, 'x'));
}

TEST_F(RotatingLogFileTest, RotatesBeforeALineThatWouldPassTheLimit) {
  // Scaled down from 10,485,700 bytes plus a 100-byte line against 10,485,760.
  auto file = open(1000);
  file->append_line(std::string(939, 'a'));  // 940 bytes with the line feed
  const std::string line(99, 'b');           // 100 bytes with the line feed
  // 940 + 100 = 1040 is over 1000, so the 940 bytes are rotated first and this line goes whole
  // into the new file.
  file->append_line(line);
  EXPECT_EQ(read_file(live()), line + "\n");
  EXPECT_EQ(read_file(dir() / "kestrune_2026-03-05_07-09-01.log"), std::string(939, 'a') + "\n");
}

TEST_F(RotatingLogFileTest, FillsExactlyToTheLimitWithoutRotating) {
  auto file = open(100);
  file->append_line(std::string(49, 'a'));
  // 50 + 50 = 100 bytes, line feeds included. Before a write only a total above the limit rotates,
  // whereas opening already rotates at exactly the limit.
  file->append_line(std::string(49, 'b'));
  EXPECT_EQ(dir_listing(dir()), (std::vector<std::string>{"kestrune.log"}));
  EXPECT_EQ(fs::file_size(live()), 100u);
}

TEST_F(RotatingLogFileTest, WritesAnOversizedLineToAnEmptyFileWithoutRotating) {
  auto file = open(100);
  // 501 bytes can't fit within a limit of 100, and rotating an empty file would gain no room, so
  // the line is written whole and the limit is exceeded.
  file->append_line(std::string(500, 'z'));
  EXPECT_EQ(dir_listing(dir()), (std::vector<std::string>{"kestrune.log"}));
  EXPECT_EQ(fs::file_size(live()), 501u);
  file->append_line("next");  // the full file rotates before the next line
  EXPECT_EQ(read_file(live()), "next\n");
}

TEST_F(RotatingLogFileTest, KeepsTheNewestThreeRotatedFiles) {
  for (const char* stamp : {"2026-01-01_00-00-00", "2026-01-02_00-00-00", "2026-01-03_00-00-00",
                            "2026-01-04_00-00-00"}) {
    write_file(dir() / (std::string("kestrune_") + stamp + ".log"), stamp);
  }
  write_file(dir() / "kestrune_2026-01-01_00-00-00.log.bak", "bak");
  write_file(dir() / "notes.txt", "n");
  auto file = open(10);
  file->append_line("123456789");  // fills the file
  file->append_line("next");       // rotates
  // The rotation adds a fifth rotated file to the four, so the two with the oldest stamps,
  // 2026-01-01 and 2026-01-02, are deleted. The .bak file and notes.txt don't count towards the
  // three and are left alone.
  EXPECT_EQ(dir_listing(dir()), (std::vector<std::string>{
                                    "kestrune.log",
                                    "kestrune_2026-01-01_00-00-00.log.bak",
                                    "kestrune_2026-01-03_00-00-00.log",
                                    "kestrune_2026-01-04_00-00-00.log",
                                    "kestrune_2026-03-05_07-09-01.log",
                                    "notes.txt",
                                }));
  EXPECT_EQ(read_file(live()), "next\n");
}

TEST_F(RotatingLogFileTest, ATakenRotatedNameMovesTheOlderFileToBak) {
  auto file = open(10);
  file->append_line("first-run");
  file->append_line("second");  // rotation 1 at 07:09:01
  // The clock hasn't moved, so this rotation wants the same name again; the earlier file moves to
  // .bak, and the lines of both are kept.
  file->append_line("third");   // rotation 2 in the same second
  EXPECT_EQ(read_file(dir() / "kestrune_2026-03-05_07-09-01.log.bak"), "first-run\n");
  EXPECT_EQ(read_file(dir() / "kestrune_2026-03-05_07-09-01.log"), "second\n");
  EXPECT_EQ(read_file(live()), "third\n");
  // .bak files are not rotated files.
  EXPECT_EQ(names_of(list_rotated_logs(dir())),
            (std::vector<std::string>{"kestrune_2026-03-05_07-09-01.log"}));
}

TEST_F(RotatingLogFileTest, ListsRotatedFilesByTheirStampBytewise) {
  // A rotated log is named kestrune_, a stamp and .log, matched with case, and the stamp need not
  // be a date. Bytewise order puts A (0x41) before b (0x62), whatever the locale.
  for (const char* name :
       {"kestrune_b.log", "kestrune_.log", "kestrune_A.log", "kestrune.log", "kestrune_x.log.bak",
        "kestrune_x.txt", "vantoro.1.log", "Kestrune_a.log"}) {
    write_file(dir() / name, "");
  }
  EXPECT_EQ(names_of(list_rotated_logs(dir())),
            (std::vector<std::string>{"kestrune_.log", "kestrune_A.log", "kestrune_b.log"}));
}

TEST_F(RotatingLogFileTest, FollowsAFileEmptiedOrRemovedBehindIt) {
  auto file = open(100);
  file->append_line(std::string(89, 'a'));
  fs::resize_file(live(), 0);  // the log was cleared
  // The size must be that of the file as it is now: a remembered 90 bytes plus these 12 would make
  // 102, over the limit, and rotate an empty file.
  file->append_line("after-clear");
  EXPECT_EQ(read_file(live()), "after-clear\n");
  EXPECT_TRUE(list_rotated_logs(dir()).empty());
  fs::remove(live());
  // Writing on through the old handle would put the line in an unlinked file, so the live log has
  // to be created anew.
  file->append_line("after-remove");
  EXPECT_EQ(read_file(live()), "after-remove\n");
}

TEST_F(RotatingLogFileTest, FailsWhenTheDirectoryCannotBeCreated) {
  write_file(tmp_.path() / "file", "x");
  // The parent of logs is a regular file, so creating the directory fails even for root, whom
  // permission bits would not stop.
  auto file = RotatingLogFile::open({.dir = tmp_.path() / "file" / "logs"});
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind(), AppError::Kind::Io);
}

// --- the installed logger ------------------------------------------------------------

class AppLoggerTest : public testing::SandboxTest {
 protected:
  void SetUp() override { install(log_policy::Level::Info, kLogRotateBytes); }
  void TearDown() override { uninstall_app_logger(); }

  // The logger goes on reading the control it is given. Replacing control_ destroys the old one,
  // so a logger already installed must be uninstalled first, as ConcurrentRecordsNeverInterleave
  // does.
  void install(log_policy::Level level, std::uint64_t limit) {
    control_ = std::make_unique<log_policy::LogLevelControl>(level);
    ASSERT_TRUE(install_app_logger({.log_dir = dir(), .rotate_bytes = limit, .now = clock_.fn()},
                                   *control_));
  }
  fs::path dir() const { return tmp_.path() / "logs"; }
  std::vector<json> records() {
    std::vector<json> out;
    for (const auto& line : lines_of(dir() / "kestrune.log")) out.push_back(json::parse(line));
    return out;
  }

  FakeClock clock_;
  std::unique_ptr<log_policy::LogLevelControl> control_;
};

TEST_F(AppLoggerTest, WritesAdmittedRecordsAsJsonLines) {
  log::info("lifecycle", "app_started", {{"event", "app_started"}, {"os", "linux"}});
  log::debug("lifecycle", "not at info");
  log::warn("curl", "slow peer");
  // Dropped although the level is Info: the curl target is held to a stricter one, which its
  // warning above passes. With the debug record refused too, two of the four remain.
  log::info("curl", "connected");
  auto lines = records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["message"], "app_started");
  EXPECT_EQ(lines[0]["fields"], (json{{"event", "app_started"}, {"os", "linux"}}));
  EXPECT_EQ(lines[0]["run_id"], log_policy::compute_run_id());
  EXPECT_EQ(lines[1]["target"], "curl");
  EXPECT_TRUE(log::enabled(log::Level::Info, "lifecycle"));
  EXPECT_FALSE(log::enabled(log::Level::Debug, "lifecycle"));
}

TEST_F(AppLoggerTest, TheLevelCellIsSeenByTheNextRecord) {
  control_->set_level(log_policy::Level::Warn);
  log::info("lifecycle", "hidden");
  control_->set_level(log_policy::Level::Debug);
  log::debug("lifecycle", "shown");
  auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"], "shown");
}

TEST_F(AppLoggerTest, ConcurrentRecordsNeverInterleave) {
  uninstall_app_logger();
  // Gives each rotation a name of its own. On a fixed clock they would all claim the same one, and
  // the count of three rotated files below could not be reached.
  clock_.tick = true;
  install(log_policy::Level::Debug, 64 * 1024);
  constexpr int kThreads = 6;
  constexpr int kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        log::info("stress", "line", {{"t", std::to_string(t)}, {"pad", std::string(64, 'p')}});
      }
    });
  }
  for (auto& th : threads) th.join();
  flush_app_logger();
  std::size_t total = 0;
  std::vector<fs::path> files = list_rotated_logs(dir());
  files.push_back(dir() / "kestrune.log");
  for (const auto& f : files) {
    for (const auto& line : lines_of(f)) {
      ASSERT_TRUE(json::accept(line)) << line;
      ++total;
    }
    EXPECT_LE(fs::file_size(f), 64u * 1024);
  }
  EXPECT_EQ(list_rotated_logs(dir()).size(), 3u);
  // The total can't be compared with 6 x 300 = 1800, since only three rotated files are kept and
  // the records in older ones are gone.
  EXPECT_GT(total, 0u);
}

TEST_F(AppLoggerTest, PanicHookLogsTheDescriptionAndABacktrace) {
  panic_hook("panicked at src/x.cpp:1:2: broken\ninvariant");
  auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "ERROR");
  EXPECT_EQ(lines[0]["target"], "panic");
  EXPECT_EQ(lines[0]["message"], "panicked at src/x.cpp:1:2: broken invariant");
  EXPECT_EQ(lines[0]["fields"]["event"], "panic");
  EXPECT_FALSE(lines[0]["fields"]["backtrace"].get<std::string>().empty());
}

TEST_F(AppLoggerTest, UninstallRoutesBackToStandardError) {
  uninstall_app_logger();
  log::error("lifecycle", "after");
  EXPECT_EQ(read_file(dir() / "kestrune.log"), "");
}

// The death tests fork without exec so the child writes into this test's directory.
class FatalErrorTest : public AppLoggerTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    AppLoggerTest::SetUp();
  }
};

TEST_F(FatalErrorTest, UncaughtExceptionIsLoggedBeforeTheProcessEnds) {
  // An exception that leaves a thread's function calls std::terminate, which is the path under
  // test; thrown straight from the statement, it would be caught by GoogleTest. The hook is
  // installed in the child only.
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::thread([] { throw std::runtime_error("engine table corrupt"); }).join();
      },
      "engine table corrupt");
  auto lines = records();
  ASSERT_EQ(lines.size(), 1u) << read_file(dir() / "kestrune.log");
  EXPECT_EQ(lines[0]["target"], "panic");
  EXPECT_EQ(lines[0]["fields"]["event"], "panic");
  EXPECT_NE(
      lines[0]["message"].get<std::string>().find("'std::runtime_error': engine table corrupt"),
      std::string::npos);
}

TEST_F(FatalErrorTest, FatalSignalIsLoggedBeforeTheProcessEnds) {
  const std::string run_id = log_policy::compute_run_id();  // fixed before the fork
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::raise(SIGSEGV);
      },
      "");
  auto lines = records();
  ASSERT_EQ(lines.size(), 1u) << read_file(dir() / "kestrune.log");
  EXPECT_EQ(lines[0]["level"], "ERROR");
  EXPECT_EQ(lines[0]["target"], "panic");
  EXPECT_EQ(lines[0]["run_id"], run_id);
  EXPECT_EQ(lines[0]["message"], "fatal signal SIGSEGV (11)");
  EXPECT_EQ(lines[0]["fields"]["event"], "panic");
  const std::string backtrace = lines[0]["fields"]["backtrace"];
  EXPECT_TRUE(backtrace.starts_with("0x") && backtrace.size() > 2 && std::isxdigit(backtrace[2]))
      << backtrace;
  std::string stamp = digit_shape(lines[0]["timestamp"]);
  // Index 26 is the sign of the UTC offset, after 19 characters of date and time, a point and six
  // decimals. West of UTC it is a minus, mapped here so that one pattern fits both.
  if (stamp.size() == 32 && stamp[26] == '-') stamp[26] = '+';
  EXPECT_EQ(stamp, "9999-99-99T99:99:99.999999+99:99");
}

TEST_F(FatalErrorTest, FatalErrorExitsWith101AfterLogging) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        fatal_error("unable to create thread with 8MiB stack");
      },
      ::testing::ExitedWithCode(101), "unable to create thread with 8MiB stack");
  auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  const std::string message = lines[0]["message"];
  EXPECT_TRUE(message.starts_with("panicked at ")) << message;
  EXPECT_NE(message.find("logging_test.cpp:"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with(": unable to create thread with 8MiB stack")) << message;
}

// --- early log -------------------------------------------------------------------------

class EarlyLogTest : public testing::SandboxTest {
 protected:
  // The stream must be open for reading too, as one from tmpfile is. C requires a flush or a
  // repositioning between a write and a read, and the rewind also goes back to the first byte.
  std::string captured_stderr(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    return out;
  }
};

TEST_F(EarlyLogTest, WritesStandardErrorAndAPlainLineInTheLiveLog) {
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  const fs::path data = tmp_.path() / "share";
  write_early_log_line("gpu_guard: using WebKitGTK rendering defaults", data, err);
  write_early_log_line("second", data, err);
  EXPECT_EQ(captured_stderr(err),
            "[kestrune] gpu_guard: using WebKitGTK rendering defaults\n[kestrune] second\n");
  std::fclose(err);
  const auto lines = lines_of(data / "dev.morrowvale.kestrune/logs/kestrune.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      digit_shape(lines[0]),
      "[9999-99-99][99:99:99][INFO][gpu_guard] gpu_guard: using WebKitGTK rendering defaults");
}

TEST_F(EarlyLogTest, IgnoresEveryFileFailure) {
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  // Without a data directory there is no file to write, and further down a plain file blocks the
  // path; in both cases the line still has to reach err.
  write_early_log_line("no data dir", std::nullopt, err);
  write_file(tmp_.path() / "blocked", "a file where the directory should be");
  write_early_log_line("unwritable", tmp_.path() / "blocked", err);
  EXPECT_EQ(captured_stderr(err), "[kestrune] no data dir\n[kestrune] unwritable\n");
  std::fclose(err);
}

TEST_F(EarlyLogTest, LinesShareTheFileWithTheLogger) {
  const fs::path data = tmp_.path() / "share";
  std::FILE* err = std::tmpfile();
  write_early_log_line("early", data, err);
  std::fclose(err);
  log_policy::LogLevelControl control(log_policy::Level::Info);
  const fs::path logs = data / "dev.morrowvale.kestrune/logs";
  // Installing must append to the file that write_early_log_line began, not truncate it. The live
  // log can therefore start with plain lines, and a reader can't assume that each line is JSON.
  ASSERT_TRUE(install_app_logger({.log_dir = logs}, control));
  log::info("lifecycle", "app_started");
  // Must come before control goes out of scope, since the logger reads it; this fixture has no
  // TearDown that would do it.
  uninstall_app_logger();
  const auto lines = lines_of(logs / "kestrune.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("[INFO][gpu_guard] early"));
  EXPECT_EQ(json::parse(lines[1])["message"], "app_started");
}

}  // namespace
}  // namespace kestrune::logging
