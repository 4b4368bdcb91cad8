#pragma once
// Captures every log record (all levels) while the object lives.

#include <mutex>
#include <string>
#include <vector>

#include "app/log.h"

namespace kestrune::testing {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
  log::Fields fields;
};

class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  [[nodiscard]] std::vector<LogRecord> records() const;
  // Messages in order, optionally only those starting with `prefix`.
  [[nodiscard]] std::vector<std::string> messages(std::string_view prefix = {}) const;
  [[nodiscard]] bool contains(std::string_view message) const;
  [[nodiscard]] std::size_t count(std::string_view message) const;
  void clear();
};

}  // namespace kestrune::testing
