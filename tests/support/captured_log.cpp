#include "support/captured_log.h"

#include <algorithm>

namespace kestrune::testing {

namespace {
std::mutex g_mutex;
std::vector<LogRecord> g_records;

void capture_sink(log::Level level, std::string_view target, std::string_view message,
                  log::Fields&& fields) {
  std::lock_guard lk(g_mutex);
  g_records.push_back({level, std::string(target), std::string(message), std::move(fields)});
}
bool all_enabled(log::Level, std::string_view) {
  return true;
}
}  // namespace

CapturedLog::CapturedLog() {
  clear();
  log::install_sink(&capture_sink, &all_enabled);
}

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

bool CapturedLog::contains(std::string_view message) const {
  return count(message) > 0;
}

std::size_t CapturedLog::count(std::string_view message) const {
  auto all = records();
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const LogRecord& r) { return r.message == message; }));
}

void CapturedLog::clear() {
  std::lock_guard lk(g_mutex);
  g_records.clear();
}

}  // namespace kestrune::testing
