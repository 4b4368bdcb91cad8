#pragma once
// The runtime configuration snapshot: the preferences that running services
// consult on every cycle, read from config.json as one typed value and
// replaced whole by a refresh. Readers copy it out under a read lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "app/awaitable.h"

namespace kestrune {
template <class T>
class RwProtected;
}

namespace kestrune::config {

struct RuntimeConfig {
  std::string locale = "auto";
  bool media_select_before_download = true;
  std::string media_default_format = "mp4";
  bool speed_limit_enabled = false;
  bool speed_schedule_enabled = false;
  std::string speed_schedule_from = "00:00";  // local time "%H:%M"
  std::string speed_schedule_to = "06:00";
  std::uint8_t speed_schedule_days = 0;  // bit 0 = Monday; 0 = every day
  std::string max_overall_download_limit;
  std::string max_overall_upload_limit;
  bool tray_speedometer = false;
  bool shutdown_when_complete = false;
  bool keep_awake = false;
  bool task_notification = true;
  bool notify_on_complete = true;
  bool notify_on_start = true;
  std::uint16_t extension_api_port = 29110;
  bool allow_remote_access = false;

  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

[[nodiscard]] RuntimeConfig runtime_config_default();

// Reads a preferences value: an object by its camelCase keys (unknown keys
// ignored, absent keys defaulted), strictly typed. Error: the reader's
// description of the first bad value.
[[nodiscard]] std::expected<RuntimeConfig, std::string> parse_runtime_config(
    const nlohmann::json& preferences);

// Managed state: one shared snapshot for the whole run.
class RuntimeConfigState {
 public:
  RuntimeConfigState();
  [[nodiscard]] RwProtected<RuntimeConfig>& cell() const { return *cell_; }

 private:
  std::shared_ptr<RwProtected<RuntimeConfig>> cell_;
};

// A state holding the defaults (what setup registers).
[[nodiscard]] RuntimeConfigState new_runtime_config_state();

// Parses first, then swaps the whole value under the write lock. On failure
// the snapshot is left alone and the error is
// "Failed to parse runtime config: {}".
[[nodiscard]] awaitable<std::expected<void, std::string>> refresh_runtime_config_state(
    const RuntimeConfigState& state, nlohmann::json preferences);

// A complete copy of the current snapshot.
[[nodiscard]] awaitable<RuntimeConfig> runtime_config_snapshot(const RuntimeConfigState& state);

}  // namespace kestrune::config
