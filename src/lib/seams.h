#pragma once
// Seams to subsystems that are being built on other branches. Each function
// here stands in for the named operation of its owner and is replaced by a call
// to the real one when that subsystem lands; nothing else in the shell knows the
// difference. Start-up jobs of subsystems that do not exist yet log one debug
// line and do nothing else (they never write outside the XDG directories).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/error.h"

namespace kestrune::seam {

// --- preference stores (config) ---------------------------------------------
// The "preferences" value of config.json: null when the file or the entry is
// absent; Store "Failed to open config.json: {}" when the file is unreadable.
[[nodiscard]] Result<nlohmann::json> preferences_value(App& app);
// True only when preferences hold JSON true under `key`.
[[nodiscard]] bool read_bool_preference(App& app, std::string_view key);

// --- port guard (rpc) --------------------------------------------------------
struct PortConflictPolicy {
  std::uint16_t range_start = 29000;
  std::uint16_t range_end = 29999;
  bool enabled = true;
  bool rpc = true, extension_api = true, bt = true, ed2k = true, ed2k_udp = true;
};
[[nodiscard]] std::uint16_t read_port_value(const nlohmann::json& object, std::string_view key,
                                            std::uint16_t fallback);
[[nodiscard]] PortConflictPolicy read_port_conflict_policy(const nlohmann::json& preferences);
[[nodiscard]] bool tcp_port_free(std::uint16_t port);
[[nodiscard]] bool udp_port_free(std::uint16_t port);
[[nodiscard]] std::optional<std::uint16_t> find_free_port_except(
    std::uint16_t range_start, std::uint16_t range_end, const std::set<std::uint16_t>& excluded,
    std::uint16_t skip);

// --- start-up jobs of subsystems not built yet ------------------------------
void native_messaging_register_task(App& app);  // blocking pool
void protocol_activation_check(App& app);
void linux_tray_start(App& app);
void open_geoip_database(App& app);

// --- database (db) -----------------------------------------------------------
// The database start-up task until history.db lands: one debug line.
void database_start_up(App& app);

// --- exit steps (engine supervisor, HTTP API, UPnP) -------------------------
awaitable<void> engine_prepare_app_exit(App& app, bool clear_completed);
// Ends the engine process at once when the exit's time bound runs out.
void force_kill_engine(App& app);
awaitable<void> stop_http_api_on_exit(App& app);
awaitable<void> remove_upnp_mapping_on_exit(App& app);

}  // namespace kestrune::seam
