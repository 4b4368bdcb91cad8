#pragma once
// What kestrune.log admits and how a record looks: the level names, the
// user-adjustable level cell, the per-area levels and the target filter, the
// JSON-lines record formatter and the run identifier.
//
// Everything here is pure (no file access besides the start-up read of
// config.json), so the logging set-up and the tests share one definition.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/log.h"

namespace kestrune::log_policy {

using log::Level;

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Level::Off).
[[nodiscard]] std::string_view level_name(Level level);
// The user's texts: exactly "error", "warn", "info" or "debug".
[[nodiscard]] std::optional<Level> parse_user_level(std::string_view text);

// The level the user can change while the program runs: one shared 8-bit cell
// (1 error .. 4 debug). Copies share the cell, so the managed state and the
// log filter see the same value.
class LogLevelControl {
 public:
  explicit LogLevelControl(Level initial);

  [[nodiscard]] Level level() const {
    return static_cast<Level>(cell_->load(std::memory_order_acquire));
  }
  void set_level(Level level) {
    cell_->store(static_cast<std::uint8_t>(level), std::memory_order_release);
  }

 private:
  std::shared_ptr<std::atomic<std::uint8_t>> cell_;
};

// Target names under which library output is forwarded into the log. The
// areas of the noisy libraries are held at warn; the two filtered prefixes are
// dropped whatever the level.
inline constexpr std::string_view kMaxmindTarget = "maxminddb";
inline constexpr std::string_view kDbusTarget = "gdbus";
inline constexpr std::string_view kHttpClientTarget = "curl";
inline constexpr std::string_view kHttpConnectionTarget = "curl_connection";
inline constexpr std::string_view kEventLoopTargetPrefix = "gdk";
inline constexpr std::string_view kLogBridgeTargetPrefix = "glib_log";

// The least severe level written for a target (warn for the library areas,
// debug for every other target). An area matches its own name or "name::...".
[[nodiscard]] Level area_level(std::string_view target);

// The filter: drops the two filtered prefixes and everything above the smaller
// of the cell's level and debug.
[[nodiscard]] bool log_target_filter(std::string_view target, Level level, Level cell_level);

// Both gates in order: the per-area level, then the filter.
[[nodiscard]] bool record_admitted(std::string_view target, Level level, Level cell_level);

// The run identifier: "<unix nanos in hex>-<pid in hex>", fixed at first use.
[[nodiscard]] const std::string& compute_run_id();
// The same shape from given parts (a negative time counts as 0).
[[nodiscard]] std::string make_run_id(std::int64_t unix_nanos, std::uint32_t pid);

// One record as the formatter sees it.
struct LogRecord {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  const log::Fields* fields = nullptr;
};

// One line of kestrune.log (without the line feed), stamped with the local
// time `at`. Never throws: a record that cannot be built gives the fallback line.
[[nodiscard]] std::string format_log_record(const LogRecord& record,
                                            std::chrono::system_clock::time_point at);
[[nodiscard]] std::string format_log_record(const LogRecord& record);

// The line written instead of a record that could not be built.
[[nodiscard]] std::string fallback_log_line(std::string_view error_text);

// The message as it goes into a line: control characters become spaces, runs
// of Unicode white space collapse to one space, no blanks at either end.
[[nodiscard]] std::string sanitize_log_message(std::string_view message);

// "%Y-%m-%dT%H:%M:%S.ffffff+hh:mm" in local time.
[[nodiscard]] std::string local_timestamp(std::chrono::system_clock::time_point at);

// The level of the "logLevel" preference of config.json as read at start-up
// (nothing when it could not be read); info for anything but "error", "warn",
// "info" and "debug". Logs nothing.
[[nodiscard]] Level startup_log_level(const std::optional<nlohmann::json>& config);

}  // namespace kestrune::log_policy
