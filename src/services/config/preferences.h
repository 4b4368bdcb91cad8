#pragma once
// Readers of the preferences (the "preferences" object of config.json) and of
// the user's engine options (system.json), and the one writer of the port
// preferences. Readers never write, never log, and turn a malformed value into
// the key's default.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"

namespace kestrune {
class App;
}

namespace kestrune::config {

class ConfigStore;

// Defaults of the port preferences.
inline constexpr std::uint16_t kDefaultRpcListenPort = 29100;
inline constexpr std::uint16_t kDefaultExtensionApiPort = 29110;
inline constexpr std::uint16_t kDefaultBtListenPort = 29120;
inline constexpr std::uint16_t kDefaultEd2kListenPort = 29140;
inline constexpr std::uint16_t kDefaultEd2kUdpListenPort = 29150;

// The port-value rule: a JSON integer 0..65535, or a text of an optional "+"
// and decimal digits whose value is at most 65535. Anything else is no port.
[[nodiscard]] std::optional<std::uint16_t> parse_port_value(const nlohmann::json& value);

// `key` of `object` read by the port-value rule; `fallback` when `object` is
// not an object, the key is missing or the value is no port.
[[nodiscard]] std::uint16_t read_port_value(const nlohmann::json& object, std::string_view key,
                                            std::uint16_t fallback);

// A copy of the "preferences" entry, whatever its JSON type, or nothing.
[[nodiscard]] std::optional<nlohmann::json> preferences_store(const ConfigStore& store);

// True only when the preferences hold the JSON value true under `key`. Never fails.
[[nodiscard]] bool read_bool_preference(App& app, std::string_view key);
// The boolean under `key`; `fallback` when it is missing or not a boolean. Never fails.
[[nodiscard]] bool read_bool_preference_or(App& app, std::string_view key, bool fallback);

// The port and secret of the engine's JSON-RPC interface, as the client uses
// them and as the engine configuration writes them.
struct RpcSettings {
  std::uint16_t port = kDefaultRpcListenPort;
  std::string secret;

  friend bool operator==(const RpcSettings&, const RpcSettings&) = default;
};
[[nodiscard]] Result<RpcSettings> read_rpc_settings(App& app);
// `rpcListenPort` of the preferences. Port 0 names no port a client can reach
// (the engine would listen where nobody connects): it reads as the default.
[[nodiscard]] std::uint16_t read_rpc_port(const nlohmann::json& preferences);

// The hot-reloadable engine options of system.json as a JSON object of texts.
[[nodiscard]] Result<nlohmann::json> read_system_config(App& app);

// The five guarded ports, in the order rpc, extensionApi, bt, ed2k, ed2kUdp.
struct PortValues {
  std::uint16_t rpc = kDefaultRpcListenPort;
  std::uint16_t extension_api = kDefaultExtensionApiPort;
  std::uint16_t bt = kDefaultBtListenPort;
  std::uint16_t ed2k = kDefaultEd2kListenPort;
  std::uint16_t ed2k_udp = kDefaultEd2kUdpListenPort;
};

// Writes the five ports into `preferences` (changed in place; it must be an
// object) and config.json, switches autoChangeConflictingPorts on, then sets
// the four engine port options of system.json. Both files are saved before
// it returns successfully; config.json is saved first.
[[nodiscard]] Result<void> save_port_preferences(ConfigStore& config_store,
                                                 ConfigStore& system_store,
                                                 nlohmann::json& preferences,
                                                 const PortValues& ports);

}  // namespace kestrune::config
