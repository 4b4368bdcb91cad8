/*
 * Appends log lines to a file or to standard output and moves the file aside when the next line
 * would push it past its size limit. Records from write are filtered by level and given a time
 * stamp, then join the raw lines in write_raw, which tracks the size and calls rotate. Rotation
 * ends by opening a new file, and a failed open leaves its reason in open_error_ and the file
 * pointer null.
 */
#include "log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace vantoro {
namespace {

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Notice:
      return "NOTICE";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
  }
  return "INFO";
}

std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  // The part of the second that strftime cannot print; it is padded to six digits, so 42
  // microseconds appear as ".000042".
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%.*s.%06lld", static_cast<int>(n), buf,
                static_cast<long long>(micros));
  return out;
}

}  // namespace

LogLevel parse_log_level(std::string_view text) {
  if (text == "error") return LogLevel::Error;
  if (text == "warn") return LogLevel::Warn;
  if (text == "notice") return LogLevel::Notice;
  if (text == "info") return LogLevel::Info;
  // Unknown words, including upper-case spellings, land here too and give the most verbose level.
  return LogLevel::Debug;
}

LogFile::LogFile(std::filesystem::path path, std::uint64_t max_bytes, unsigned max_files,
                 LogLevel level)
    : path_(std::move(path)), max_bytes_(max_bytes), max_files_(max_files), level_(level) {
  if (path_ == "-") {
    to_stdout_ = true;
  } else if (!path_.empty()) {
    open();
  }
}

LogFile::~LogFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void LogFile::open() {
  std::error_code ec;
  // An error here is ignored because the open that follows then fails and reports the reason.
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    open_error_ = std::strerror(errno);
    return;
  }
  file_ = ::fdopen(fd, "a");
  if (file_ == nullptr) {
    // The reason is saved before close, which may change errno. The descriptor has no stream to
    // own it yet, so it is closed by hand.
    open_error_ = std::strerror(errno);
    ::close(fd);
    return;
  }
  open_error_.clear();
  std::error_code size_ec;
  // Counts what earlier runs left in the file, so the limit holds across restarts.
  const auto size = std::filesystem::file_size(path_, size_ec);
  size_ = size_ec ? 0 : size;
}

void LogFile::rotate() {
  std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  if (max_files_ == 0) {
    std::filesystem::remove(path_, ec);
  } else {
    // vantoro.log.N is dropped; every other file moves one up.
    const auto numbered = [&](unsigned n) {
      auto p = path_;
      p += "." + std::to_string(n);
      return p;
    };
    std::filesystem::remove(numbered(max_files_), ec);
    // Goes from the highest number down so that no file is overwritten before it has moved. With
    // three files: 2 becomes 3, 1 becomes 2, then the current log becomes 1. Missing files just
    // set the ignored error code.
    for (unsigned n = max_files_; n > 1; --n) {
      std::filesystem::rename(numbered(n - 1), numbered(n), ec);
    }
    std::filesystem::rename(path_, numbered(1), ec);
  }
  open();
}

void LogFile::write_raw(std::string_view line) {
  if (to_stdout_) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return;
  }
  if (file_ == nullptr) return;
  const std::uint64_t bytes = line.size() + 1;
  // A limit of 0 turns rotation off, and an empty file is never rotated, so a line longer than the
  // limit is still written. With a limit of 100 and 90 bytes used, a 9-byte line plus newline fits
  // exactly; a 10-byte line rotates first.
  if (max_bytes_ > 0 && size_ > 0 && size_ + bytes > max_bytes_) {
    rotate();
    if (file_ == nullptr) return;
  }
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
  size_ += bytes;
}

void LogFile::write(LogLevel level, std::string_view message) {
  // Higher values are more verbose: at Warn, errors and warnings pass. Lines given straight to
  // write_raw skip this filter.
  if (level > level_) return;
  std::string line = timestamp();
  line += " [";
  line += level_name(level);
  line += "] [vantoro] ";
  line += message;
  write_raw(line);
}

}  // namespace vantoro
