#pragma once
// Captures log records while the object lives (one capture at a time per process).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/log.h"

namespace kestrune::testing {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
  log::Fields fields;

  // The value of field `key`, if the record has one.
  [[nodiscard]] std::optional<std::string> field(std::string_view key) const;
};

class CapturedLog {
 public:
  // Captures the records of every level up to `most_verbose` (all by default);
  // more verbose records count as disabled for the code under test.
  explicit CapturedLog(log::Level most_verbose = log::Level::Trace);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  [[nodiscard]] std::vector<LogRecord> records() const;
  // Messages in order, optionally only those starting with `prefix`.
  [[nodiscard]] std::vector<std::string> messages(std::string_view prefix = {}) const;
  // Records in order whose message starts with `prefix`.
  [[nodiscard]] std::vector<LogRecord> with_message(std::string_view prefix) const;
  // Whether a message equals `message` exactly, and how many do.
  [[nodiscard]] bool contains(std::string_view message) const;
  [[nodiscard]] std::size_t count(std::string_view message) const;
  // Whether a message starts with `prefix`.
  [[nodiscard]] bool contains_prefix(std::string_view prefix) const;
  // Records of this level and target whose message starts with `prefix`.
  [[nodiscard]] std::size_t count(log::Level level, std::string_view target,
                                  std::string_view prefix) const;
  [[nodiscard]] bool contains(log::Level level, std::string_view target,
                              std::string_view prefix) const;
  // Waits (bounded) until a message starts with `prefix`.
  bool wait_for(std::string_view prefix,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();
};

}  // namespace kestrune::testing
