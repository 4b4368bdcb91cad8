/*
 * Collects log records in memory so that tests can ask what was logged. Constructing a CapturedLog
 * installs a sink that appends each record to one global list, and the destructor removes it
 * again. The queries work on a copy of that list, so threads may go on logging while a test
 * searches.
 */
#include "support/captured_log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace kestrune::testing {

namespace {
// Guards g_records, since records can arrive from other threads while a test reads them.
std::mutex g_mutex;
std::vector<LogRecord> g_records;
// Atomic because the filter reads it on each logging thread without taking the mutex.
std::atomic<log::Level> g_most_verbose{log::Level::Trace};

void capture_sink(log::Level level, std::string_view target, std::string_view message,
                  log::Fields&& fields) {
  std::lock_guard lk(g_mutex);
  g_records.push_back({level, std::string(target), std::string(message), std::move(fields)});
}
bool capture_enabled(log::Level level, std::string_view) {
  // More verbose levels compare greater, so with a limit of Info a Trace record is refused.
  return level <= g_most_verbose.load();
}
}  // namespace

// Returns the first match when a key occurs more than once, and nullopt when it does not occur.
std::optional<std::string> LogRecord::field(std::string_view key) const {
  for (const auto& f : fields) {
    if (f.key == key) return f.value;
  }
  return std::nullopt;
}

// The list and the filter are shared by all instances, so a second CapturedLog empties the records
// of the first. The limit is set before the sink goes in, so no record is judged by an old one.
CapturedLog::CapturedLog(log::Level most_verbose) {
  clear();
  g_most_verbose = most_verbose;
  log::install_sink(&capture_sink, &capture_enabled);
}

// Removes the sink whoever installed it, so instances must not overlap. The records stay until the
// next clear.
CapturedLog::~CapturedLog() {
  log::install_sink(nullptr, nullptr);
}

std::vector<LogRecord> CapturedLog::records() const {
  std::lock_guard lk(g_mutex);
  return g_records;
}

std::vector<std::string> CapturedLog::messages(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    if (r.message.starts_with(prefix)) out.push_back(r.message);
  }
  return out;
}

std::vector<LogRecord> CapturedLog::with_message(std::string_view prefix) const {
  std::vector<LogRecord> out;
  for (auto& r : records()) {
    // Moves out of the temporary copy, so the global list keeps its records.
    if (r.message.starts_with(prefix)) out.push_back(std::move(r));
  }
  return out;
}

bool CapturedLog::contains(std::string_view message) const {
  return count(message) > 0;
}

// Compares the whole message, unlike the overload with level and target, which matches a prefix.
std::size_t CapturedLog::count(std::string_view message) const {
  auto all = records();
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const LogRecord& r) { return r.message == message; }));
}

bool CapturedLog::contains_prefix(std::string_view prefix) const {
  return !with_message(prefix).empty();
}

std::size_t CapturedLog::count(log::Level level, std::string_view target,
                               std::string_view prefix) const {
  auto all = records();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const LogRecord& r) {
    return r.level == level && r.target == target && r.message.starts_with(prefix);
  }));
}

bool CapturedLog::contains(log::Level level, std::string_view target,
                           std::string_view prefix) const {
  return count(level, target, prefix) > 0;
}

// Polls every 10 ms. The check after the loop catches a record that arrived during the last sleep,
// and gives a timeout of zero one look.
bool CapturedLog::wait_for(std::string_view prefix, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (contains_prefix(prefix)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return contains_prefix(prefix);
}

void CapturedLog::clear() {
  std::lock_guard lk(g_mutex);
  g_records.clear();
}

}  // namespace kestrune::testing
