/*
 * Turns loosely typed settings into checked values and writes the port settings back. The port
 * readers rest on parse_port_value, and read_rpc_port adds its own treatment of 0. The boolean
 * readers swallow a store that cannot be opened, whereas read_rpc_settings and read_system_config
 * report it. Ports travel the other way in save_port_preferences, which updates the caller's JSON
 * and then the two stores in turn.
 */
#include "services/config/preferences.h"

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "aria2/option_catalog.h"
#include "services/config/store.h"

namespace kestrune::config {

namespace {

constexpr std::string_view kPreferencesKey = "preferences";

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  // Just one sign is dropped, so "+80" reads as 80, while "+" alone and "++80" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the sum from overflowing however long the text is: the
    // largest value reached is 65535 * 10 + 9. Leading zeros do no harm, so "00080" is 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::uint16_t> parse_port_value(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= 65535) return static_cast<std::uint16_t>(v);
    return std::nullopt;
  }
  // Reached by integers stored as signed, such as negative ones. A floating-point number fails
  // this test, so 80.0 is no port even though its value is whole.
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && v <= 65535) return static_cast<std::uint16_t>(v);
    return std::nullopt;
  }
  if (value.is_string()) return parse_port_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::uint16_t read_port_value(const nlohmann::json& object, std::string_view key,
                              std::uint16_t fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  return parse_port_value(*it).value_or(fallback);
}

std::optional<nlohmann::json> preferences_store(const ConfigStore& store) {
  return store.get(kPreferencesKey);
}

bool read_bool_preference(App& app, std::string_view key) {
  auto store = open_store(app, kConfigStore);
  if (!store) return false;
  const auto prefs = preferences_store(**store);
  if (!prefs || !prefs->is_object()) return false;
  const auto it = prefs->find(key);
  // The type is tested before get, so the text "true" or the number 1 counts as false rather than
  // raising a type error.
  return it != prefs->end() && it->is_boolean() && it->get<bool>();
}

bool read_bool_preference_or(App& app, std::string_view key, bool fallback) {
  auto store = open_store(app, kConfigStore);
  if (!store) return fallback;
  const auto prefs = preferences_store(**store);
  if (!prefs || !prefs->is_object()) return fallback;
  const auto it = prefs->find(key);
  return it != prefs->end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::uint16_t read_rpc_port(const nlohmann::json& preferences) {
  const std::uint16_t port = read_port_value(preferences, "rpcListenPort", kDefaultRpcListenPort);
  return port == 0 ? kDefaultRpcListenPort : port;
}

Result<RpcSettings> read_rpc_settings(App& app) {
  auto store = open_store(app, kConfigStore);
  if (!store) return fail(AppError::store("Failed to open config.json: " + store.error()));
  RpcSettings settings;
  const auto prefs = preferences_store(**store);
  // A store without preferences is no error: the caller gets the default port and an empty secret.
  if (!prefs) return settings;
  settings.port = read_rpc_port(*prefs);
  if (prefs->is_object()) {
    if (auto it = prefs->find("rpcSecret"); it != prefs->end() && it->is_string()) {
      settings.secret = it->get<std::string>();
    }
  }
  return settings;
}

Result<nlohmann::json> read_system_config(App& app) {
  auto store = open_store(app, kSystemStore);
  if (!store) return fail(AppError::store("Failed to open system.json: " + store.error()));
  auto result = nlohmann::json::object();
  // The same filter as the engine configuration file: what the file leaves
  // out (a SOCKS all-proxy, an empty value that cannot be cleared) would make
  // the running engine refuse the whole sync.
  for (auto& [key, text] : aria2::filter_user_engine_options((*store)->entries())) {
    // The filter can let through options that a running engine cannot change; they are dropped
    // here because this result is meant for hot reloading.
    if (aria2::is_non_hot_reloadable(key)) continue;
    result[key] = std::move(text);
  }
  return result;
}

Result<void> save_port_preferences(ConfigStore& config_store, ConfigStore& system_store,
                                   nlohmann::json& preferences, const PortValues& ports) {
  if (!preferences.is_object()) return fail(AppError::store("preferences must be an object"));
  preferences["rpcListenPort"] = ports.rpc;
  preferences["extensionApiPort"] = ports.extension_api;
  preferences["listenPort"] = ports.bt;
  preferences["ed2kListenPort"] = ports.ed2k;
  preferences["ed2kUdpListenPort"] = ports.ed2k_udp;
  preferences["autoChangeConflictingPorts"] = true;

  // The whole object is stored under the one key, so `preferences` must be the full set and not
  // just the ports.
  config_store.set(std::string(kPreferencesKey), preferences);
  // Returning here leaves system.json untouched, but `preferences` and the in-memory config store
  // already carry the new ports.
  if (auto saved = config_store.save(); !saved) {
    return fail(AppError::store("Failed to save config.json: " + saved.error()));
  }

  // The extension API port is ours, not an engine option.
  system_store.set("rpc-listen-port", std::to_string(ports.rpc));
  system_store.set("listen-port", std::to_string(ports.bt));
  system_store.set("ed2k-listen-port", std::to_string(ports.ed2k));
  system_store.set("ed2k-udp-listen-port", std::to_string(ports.ed2k_udp));
  // A failure at this point comes after config.json was saved, so the two files can disagree until
  // a later save succeeds.
  if (auto saved = system_store.save(); !saved) {
    return fail(AppError::store("Failed to save system.json: " + saved.error()));
  }
  return {};
}

}  // namespace kestrune::config
