/*
 * Builds a typed settings snapshot from JSON and shares it behind an asynchronous read-write lock.
 * The kFields table pairs each key with a function that checks and stores one value;
 * parse_runtime_config applies it on top of the defaults, by key for an object and by position for
 * an array. A refresh swaps in a new configuration only after the whole input has parsed, and
 * runtime_config_snapshot hands out copies.
 */
#include "services/config/runtime_config.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/log.h"
#include "app/sync.h"
#include "record_io/describe.h"

namespace kestrune::config {

namespace {

using Json = nlohmann::json;
using Error = std::optional<std::string>;

// An empty result means success and a text describes the failure. On a type mismatch `out` keeps
// its old value.
Error read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return kestrune::record_io::invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

Error read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return kestrune::record_io::invalid_type(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

// An unsigned integer of at most `max`, named like the reader names it ("u8").
Error read_unsigned(const Json& v, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  // The JSON library counts unsigned numbers as integers too, so this test comes first; a value
  // above the signed 64-bit range must not reach the other branch.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0)
      return fmt::format("invalid value: {}, expected {}",
                         kestrune::record_io::describe_unexpected(v), name);
    out = static_cast<std::uint64_t>(i);
  } else {
    return kestrune::record_io::invalid_type(v, name);
  }
  // `out` is already set by now, so callers must ignore it when an error comes back. For "u8", 300
  // fails here as an invalid value, while the text "300" failed above as an invalid type.
  if (out > max)
    return fmt::format("invalid value: {}, expected {}",
                       kestrune::record_io::describe_unexpected(v), name);
  return std::nullopt;
}

struct Field {
  std::string_view key;
  // A plain function pointer is enough because the table's lambdas capture nothing, and it lets
  // the table be constexpr.
  Error (*read)(const Json&, RuntimeConfig&);
};

// In the snapshot's field order (an array is read positionally in this order).
constexpr std::array<Field, 18> kFields = {{
    {"locale", [](const Json& v, RuntimeConfig& c) { return read_text(v, c.locale); }},
    {"mediaSelectBeforeDownload",
     [](const Json& v, RuntimeConfig& c) { return read_bool(v, c.media_select_before_download); }},
    {"mediaDefaultFormat",
     [](const Json& v, RuntimeConfig& c) { return read_text(v, c.media_default_format); }},
    {"speedLimitEnabled",
     [](const Json& v, RuntimeConfig& c) { return read_bool(v, c.speed_limit_enabled); }},
    {"speedScheduleEnabled",
     [](const Json& v, RuntimeConfig& c) { return read_bool(v, c.speed_schedule_enabled); }},
    {"speedScheduleFrom",
     [](const Json& v, RuntimeConfig& c) { return read_text(v, c.speed_schedule_from); }},
    {"speedScheduleTo",
     [](const Json& v, RuntimeConfig& c) { return read_text(v, c.speed_schedule_to); }},
    {"speedScheduleDays",
     [](const Json& v, RuntimeConfig& c) -> Error {
       std::uint64_t n = 0;
       // Read wide and checked before narrowing: 255 passes, while 256 is an error instead of
       // wrapping to 0.
       if (auto e = read_unsigned(v, 255, "u8", n)) return e;
       c.speed_schedule_days = static_cast<std::uint8_t>(n);
       return std::nullopt;
     }},
    {"maxOverallDownloadLimit",
     [](const Json& v, RuntimeConfig& c) { return read_text(v, c.max_overall_download_limit); }},
    {"maxOverallUploadLimit",
     [](const Json& v, RuntimeConfig& c) { return read_text(v, c.max_overall_upload_limit); }},
    {"traySpeedometer",
     [](const Json& v, RuntimeConfig& c) { return read_bool(v, c.tray_speedometer); }},
    {"shutdownWhenComplete",
     [](const Json& v, RuntimeConfig& c) { return read_bool(v, c.shutdown_when_complete); }},
    {"keepAwake", [](const Json& v, RuntimeConfig& c) { return read_bool(v, c.keep_awake); }},
    {"taskNotification",
     [](const Json& v, RuntimeConfig& c) { return read_bool(v, c.task_notification); }},
    {"notifyOnComplete",
     [](const Json& v, RuntimeConfig& c) { return read_bool(v, c.notify_on_complete); }},
    {"notifyOnStart",
     [](const Json& v, RuntimeConfig& c) { return read_bool(v, c.notify_on_start); }},
    {"extensionApiPort",
     [](const Json& v, RuntimeConfig& c) -> Error {
       std::uint64_t n = 0;
       if (auto e = read_unsigned(v, 65535, "u16", n)) return e;
       c.extension_api_port = static_cast<std::uint16_t>(n);
       return std::nullopt;
     }},
    {"allowRemoteAccess",
     [](const Json& v, RuntimeConfig& c) { return read_bool(v, c.allow_remote_access); }},
}};

}  // namespace

RuntimeConfig runtime_config_default() {
  return RuntimeConfig{};
}

std::expected<RuntimeConfig, std::string> parse_runtime_config(const nlohmann::json& preferences) {
  RuntimeConfig config = runtime_config_default();
  if (preferences.is_object()) {
    for (const auto& field : kFields) {
      const auto it = preferences.find(field.key);
      // A missing key keeps its default, but a key that is present with null is a type error. Keys
      // outside the table are never looked at.
      if (it == preferences.end()) continue;
      // The first failure in table order ends the parse, so with several bad values the earliest
      // field in the table is the one reported.
      if (auto e = field.read(*it, config)) return std::unexpected(*e);
    }
    return config;
  }
  if (preferences.is_array()) {
    // This bound keeps kFields[i] below in range. A shorter array is accepted and its remaining
    // fields keep their defaults: ["en", true] sets locale and media_select_before_download only.
    if (preferences.size() > kFields.size()) {
      // The 18 in the text is written by hand and must change together with the table's size.
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct RuntimeConfig with 18 elements", preferences.size()));
    }
    for (std::size_t i = 0; i < preferences.size(); ++i) {
      if (auto e = kFields[i].read(preferences[i], config)) return std::unexpected(*e);
    }
    return config;
  }
  // Null lands here too, so absent preferences must be passed as an empty object to obtain the
  // defaults.
  return std::unexpected(kestrune::record_io::invalid_type(preferences, "struct RuntimeConfig"));
}

// The cell starts with the defaults, so a snapshot taken before the first refresh is already
// usable. Copies of the shared pointer lead to the same configuration and lock.
RuntimeConfigState::RuntimeConfigState()
    : cell_(std::make_shared<RwProtected<RuntimeConfig>>(runtime_config_default())) {}

RuntimeConfigState new_runtime_config_state() {
  return RuntimeConfigState{};
}

// `preferences` is taken by value, so the coroutine owns it across suspensions; `state` is a
// reference and must outlive the call.
awaitable<std::expected<void, std::string>> refresh_runtime_config_state(
    const RuntimeConfigState& state, nlohmann::json preferences) {
  // Parse before asking for the lock, so readers never wait on a slow or failing parse.
  auto parsed = parse_runtime_config(preferences);
  // On failure the shared configuration keeps its previous values.
  if (!parsed) {
    co_return std::unexpected("Failed to parse runtime config: " + parsed.error());
  }
  {
    // The inner block releases the write lock before the log call.
    auto locked = co_await state.cell().write();
    *locked = std::move(*parsed);
  }
  log::debug("kestrune_lib::services::config", "runtime_config refreshed");
  co_return std::expected<void, std::string>{};
}

awaitable<RuntimeConfig> runtime_config_snapshot(const RuntimeConfigState& state) {
  auto locked = co_await state.cell().read();
  // Copied while the read lock is held, so the caller never sees a half-written configuration, nor
  // any later refresh.
  co_return *locked;
}

}  // namespace kestrune::config
