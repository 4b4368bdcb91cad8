#pragma once
// vantoro.log: aria2c's log records and the adapter's own, rotated by size
// (aria2c never rotates its log). The adapter is single-threaded, so no lock.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantoro {

enum class LogLevel { Error = 0, Warn = 1, Notice = 2, Info = 3, Debug = 4 };

// "error", "warn", "notice", "info", "debug" (and "trace", read as debug).
[[nodiscard]] LogLevel parse_log_level(std::string_view text);

class LogFile {
 public:
  // An empty path writes nothing; "-" writes to standard output.
  LogFile(std::filesystem::path path, std::uint64_t max_bytes, unsigned max_files, LogLevel level);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // A line as it stands (aria2c's records carry their own time stamp).
  void write_raw(std::string_view line);
  // A record of the adapter, in aria2c's log format.
  void write(LogLevel level, std::string_view message);

  void error(std::string_view m) { write(LogLevel::Error, m); }
  void warn(std::string_view m) { write(LogLevel::Warn, m); }
  void info(std::string_view m) { write(LogLevel::Info, m); }
  void debug(std::string_view m) { write(LogLevel::Debug, m); }

  // The text of the last open failure, empty when the file is fine.
  [[nodiscard]] const std::string& open_error() const { return open_error_; }

 private:
  void open();
  void rotate();

  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  unsigned max_files_;
  LogLevel level_;
  std::FILE* file_ = nullptr;
  bool to_stdout_ = false;
  std::uint64_t size_ = 0;
  std::string open_error_;
};

}  // namespace vantoro
