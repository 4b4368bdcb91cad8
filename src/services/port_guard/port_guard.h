#pragma once
// The port guard: the program and its engine listen on five local ports, and
// another program may hold one of them. Before an engine start, after the
// engine reported a bind failure, and for the settings' BitTorrent port, the
// guard tests the ports and, where the user allows it, moves a conflicting one
// to the first free port of a configured range, writes the new values back to
// the preferences and tells the front end ("port-auto-switched"), or reports
// the conflict it may not or cannot resolve ("port-auto-switch-failed").
//
// The guard keeps no state: ports, policy and exclusions are read from the
// preferences at every call.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace kestrune {
class App;
class Shell;
}  // namespace kestrune

namespace kestrune::port_guard {

inline constexpr std::string_view kPortGuardLogTarget = "kestrune_lib::services::port_guard";
inline constexpr std::string_view kPortAutoSwitchedEvent = "port-auto-switched";
inline constexpr std::string_view kPortAutoSwitchFailedEvent = "port-auto-switch-failed";

inline constexpr std::uint16_t kDefaultRangeStart = 29000;
inline constexpr std::uint16_t kDefaultRangeEnd = 29999;
// Ports below this need privileges; a range never starts lower.
inline constexpr std::uint16_t kLowestRangeStart = 1024;

// The five guarded ports; the order is the enumeration's value.
enum class PortKind : std::uint8_t { Rpc, ExtensionApi, Bt, Ed2k, Ed2kUdp };
inline constexpr std::array<PortKind, 5> kPortKinds{
    PortKind::Rpc, PortKind::ExtensionApi, PortKind::Bt, PortKind::Ed2k, PortKind::Ed2kUdp};

[[nodiscard]] std::string_view json_name(PortKind kind);       // "extensionApi"
[[nodiscard]] std::string_view log_name(PortKind kind);        // "ExtensionApi"
[[nodiscard]] std::string_view preference_key(PortKind kind);  // "extensionApiPort"
[[nodiscard]] std::uint16_t default_port(PortKind kind);       // 29110

enum class PortSwitchFailureReason : std::uint8_t { Disabled, NoAvailablePort, BindFailed };
enum class PortSwitchSource : std::uint8_t { Startup, BtRuntime, ExtensionApi };

[[nodiscard]] std::string_view json_name(PortSwitchFailureReason reason);
[[nodiscard]] std::string_view log_name(PortSwitchFailureReason reason);
[[nodiscard]] std::string_view json_name(PortSwitchSource source);
[[nodiscard]] std::string_view log_name(PortSwitchSource source);

struct PortConflictPolicy {
  std::uint16_t range_start = kDefaultRangeStart;
  std::uint16_t range_end = kDefaultRangeEnd;
  bool enabled = true;
  bool rpc = true;
  bool extension_api = true;
  bool bt = true;
  bool ed2k = true;
  bool ed2k_udp = true;

  // True when a conflict of `kind` may be resolved by moving the port.
  [[nodiscard]] bool allows(PortKind kind) const;
  friend bool operator==(const PortConflictPolicy&, const PortConflictPolicy&) = default;
};

// One port that was moved.
struct PortSwitch {
  PortKind kind = PortKind::Rpc;
  std::uint16_t old_port = 0;
  std::uint16_t new_port = 0;
  friend bool operator==(const PortSwitch&, const PortSwitch&) = default;
};

// One conflict that was not resolved.
struct PortSwitchFailure {
  std::uint16_t port = 0;
  PortKind kind = PortKind::Rpc;
  PortSwitchFailureReason reason = PortSwitchFailureReason::Disabled;
  PortSwitchSource source = PortSwitchSource::Startup;
  friend bool operator==(const PortSwitchFailure&, const PortSwitchFailure&) = default;
};

// {"kind":"bt","oldPort":29120,"newPort":29000}
[[nodiscard]] nlohmann::json port_switch_json(const PortSwitch& change);
// {"kind":"bt","port":29120,"reason":"disabled","source":"startup"}
[[nodiscard]] nlohmann::json port_switch_failure_json(const PortSwitchFailure& failure);
// The log forms: "PortSwitch { kind: Bt, old_port: 29120, new_port: 29000 }",
// a list as "[a, b]".
[[nodiscard]] std::string debug_text(const PortSwitch& change);
[[nodiscard]] std::string debug_text(const std::vector<PortSwitch>& changes);
[[nodiscard]] std::string debug_text(const PortSwitchFailure& failure);

// --- free-port tests and searches (each test binds one socket for an instant) ---

// A TCP listening socket (with SO_REUSEADDR, as listeners normally have) can be
// bound on 127.0.0.1:port.
[[nodiscard]] bool tcp_port_free(std::uint16_t port);
// A UDP socket can be bound on 127.0.0.1:port.
[[nodiscard]] bool udp_port_free(std::uint16_t port);

// The first port of the policy's range, upwards, not in `exclusion` and free
// for both TCP and UDP; nothing when there is none.
[[nodiscard]] std::optional<std::uint16_t> find_free_port(const PortConflictPolicy& policy,
                                                          const std::set<std::uint16_t>& exclusion);
// The same over [range_start, range_end], skipping `skip` as well.
[[nodiscard]] std::optional<std::uint16_t> find_free_port_except(
    std::uint16_t range_start, std::uint16_t range_end, const std::set<std::uint16_t>& exclusion,
    std::uint16_t skip);

// --- preference readers ---

// A port preference of `preferences` by the port-value rule, or its default.
[[nodiscard]] std::uint16_t read_port_preference(const nlohmann::json& preferences, PortKind kind);
// Any object's `key` by the port-value rule, or `fallback`.
[[nodiscard]] std::uint16_t read_port_value(const nlohmann::json& object, std::string_view key,
                                            std::uint16_t fallback);
[[nodiscard]] PortConflictPolicy read_port_conflict_policy(const nlohmann::json& preferences);

// --- reconciliation (blocking: binds sockets and saves the stores; call it
// through the run time's blocking pool from a coroutine) ---

// Before an engine start: tests rpc, bt, ed2k and ed2kUdp (the local HTTP API
// guards its own port). Returns the ports moved, possibly none.
[[nodiscard]] Result<std::vector<PortSwitch>> reconcile_ports_at_start(App& app);
// After the engine reported bind failures: tests exactly `kinds`, in that order.
[[nodiscard]] Result<std::vector<PortSwitch>> reconcile_ports_after_conflict(
    App& app, std::span<const PortKind> kinds);

// Log a warning and emit the event; the result is the event facility's.
// The switched event is sent only for a non-empty list.
Result<void> emit_port_auto_switched(Shell& shell, const std::vector<PortSwitch>& changes);
Result<void> emit_port_auto_switch_failed(Shell& shell, const PortSwitchFailure& failure);

}  // namespace kestrune::port_guard
