#pragma once
// kestrune.log: the file behind the logging facade (app/log.h), its size-based
// rotation to time-stamped names, the plain early log of the rendering guard,
// and the fatal-error hook that gets a crash into the log before the process ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/log_policy.h"

namespace kestrune::logging {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kLogRotateBytes = 10'485'760;  // 10 MiB
inline constexpr std::size_t kKeptRotatedLogs = 3;
inline constexpr std::string_view kLiveLogName = "kestrune.log";

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// "kestrune_YYYY-MM-DD_HH-MM-SS.log" for a rotation at `at` (UTC).
[[nodiscard]] std::string rotated_log_name(std::chrono::system_clock::time_point at);
// The rotated files in `dir`, oldest first (the live file and ".bak" files are not among them).
[[nodiscard]] std::vector<fs::path> list_rotated_logs(const fs::path& dir);

// The live log file. Appends are serialised; a line that would take the file
// past the limit first moves it to a rotated name, keeping the newest three.
class RotatingLogFile {
 public:
  struct Options {
    fs::path dir;
    std::uint64_t limit_bytes = kLogRotateBytes;
    WallClock now;  // rotation time stamps; the system clock when empty
  };

  // Creates the directory when missing and opens (rotating at once when the
  // file already holds the limit or more).
  [[nodiscard]] static Result<std::unique_ptr<RotatingLogFile>> open(Options options);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Writes `line` and a line feed. Write failures are dropped.
  void append_line(std::string_view line);
  // Waits for appends in progress (lines go straight to the file).
  void flush();
  void close();

  [[nodiscard]] const fs::path& live_path() const { return live_path_; }
  // The open descriptor, for the crash path that cannot take the lock (-1 when closed).
  [[nodiscard]] int emergency_fd() const { return fd_.load(std::memory_order_acquire); }

 private:
  explicit RotatingLogFile(Options options);
  bool open_live_locked();
  void close_live_locked();
  void rotate_locked();

  Options options_;
  fs::path live_path_;
  std::mutex mutex_;
  std::atomic<int> fd_{-1};
  bool closed_ = false;  // after close(): appends are dropped, nothing reopens the file
};

// --- the application logger --------------------------------------------------

struct LoggerOptions {
  fs::path log_dir;  // the application log directory
  std::uint64_t rotate_bytes = kLogRotateBytes;
  WallClock now;
};

// Opens kestrune.log in `log_dir` and routes the facade into it, admitting
// records by the per-area levels and the filter over `level`'s shared cell.
// GLib's log (GIO, GTK, WebKit) is forwarded into the facade from then on.
// Fails when the directory cannot be created or the file cannot be opened.
[[nodiscard]] Result<void> install_app_logger(const LoggerOptions& options,
                                              log_policy::LogLevelControl level);
// Closes the file and routes the facade back to standard error (tests, exit).
void uninstall_app_logger();
// Returns once every record accepted so far is in kestrune.log.
void flush_app_logger();

// --- early log -----------------------------------------------------------------

// For the rendering guard, before the logger exists: "[kestrune] {message}" on
// standard error, and "[date][time][INFO][gpu_guard] {message}" appended to
// kestrune.log when there is a data directory. Never fails.
void write_early_log_line(std::string_view message);
void write_early_log_line(std::string_view message, const std::optional<fs::path>& data_dir,
                          std::FILE* err);

// --- fatal errors --------------------------------------------------------------

// Installs the fatal-error hook once: an uncaught exception (std::terminate) or
// a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) is logged at error
// with target "panic", fields event=panic and backtrace, and flushed; then the
// handler that was installed before runs.
void install_panic_hook();
// The hook's record for one fatal error: log it with a backtrace of the
// calling thread and flush.
void panic_hook(std::string_view description);
// Stops the process on a broken invariant: the hook's record (when installed),
// the description on standard error, exit status 101.
[[noreturn]] void fatal_error(std::string_view message,
                              std::source_location where = std::source_location::current());

// A backtrace of the calling thread, one frame per line.
[[nodiscard]] std::string capture_backtrace(int skip_frames = 0);

}  // namespace kestrune::logging
