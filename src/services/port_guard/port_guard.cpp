/*
 * Finds ports that cannot be bound on the loopback address and moves them to free ones. The two
 * public reconcile functions share one pass, which opens both stores, reads the ports and the
 * policy from the preferences, tests the given kinds in order, saves all moves together and only
 * then announces them. Each move updates the set of ports the next search must avoid, so the order
 * of kinds decides who gets the lowest free port. The name tables are indexed by enumerator value
 * and supply the events, the log lines and the preference keys.
 */
#include "services/port_guard/port_guard.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/log.h"
#include "services/config/preferences.h"
#include "services/config/store.h"
#include "shell/shell.h"

namespace kestrune::port_guard {

using nlohmann::json;

namespace {

// One row per port kind: `json` goes into event payloads, `log` into log lines, `key` is the
// preference entry, and `fallback` the port used without one.
struct KindInfo {
  std::string_view json;
  std::string_view log;
  std::string_view key;
  std::uint16_t fallback;
};

// Rows must stay in the order of PortKind, because info() indexes by the enumerator's value:
// PortKind::Bt is 2 and so gets the third row, "listenPort".
constexpr std::array<KindInfo, 5> kKinds{{
    {"rpc", "Rpc", "rpcListenPort", config::kDefaultRpcListenPort},
    {"extensionApi", "ExtensionApi", "extensionApiPort", config::kDefaultExtensionApiPort},
    {"bt", "Bt", "listenPort", config::kDefaultBtListenPort},
    {"ed2k", "Ed2k", "ed2kListenPort", config::kDefaultEd2kListenPort},
    {"ed2kUdp", "Ed2kUdp", "ed2kUdpListenPort", config::kDefaultEd2kUdpListenPort},
}};

const KindInfo& info(PortKind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}

// These four tables are indexed the same way, so a new reason or source needs an entry at the
// matching position in both its JSON and its log table.
constexpr std::array<std::string_view, 3> kReasonJson{"disabled", "noAvailablePort", "bindFailed"};
constexpr std::array<std::string_view, 3> kReasonLog{"Disabled", "NoAvailablePort", "BindFailed"};
constexpr std::array<std::string_view, 3> kSourceJson{"startup", "btRuntime", "extensionApi"};
constexpr std::array<std::string_view, 3> kSourceLog{"Startup", "BtRuntime", "ExtensionApi"};

// The order in which a start tests its ports; the local HTTP API guards its own.
constexpr std::array<PortKind, 4> kStartKinds{PortKind::Rpc, PortKind::Bt, PortKind::Ed2k,
                                              PortKind::Ed2kUdp};

// Binds a socket of `type` on 127.0.0.1:port for an instant.
bool can_bind(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // A socket that cannot be created counts as a port that cannot be bound, so the caller sees a
  // conflict.
  if (fd < 0) return false;
  // Without SO_REUSEADDR, old connections in TIME_WAIT would make a TCP port look taken. UDP goes
  // without it, since on Linux the option can let two sockets share one port, which would hide a
  // conflict.
  if (type == SOCK_STREAM) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  // Binding alone is not proof for TCP: with SO_REUSEADDR two sockets may both bind while neither
  // listens, and the clash shows only at listen().
  if (ok && type == SOCK_STREAM) ok = ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// True when the kind's port is taken, tested as its kind says; an ED2K port of
// 0 means "not used" and is never tested.
bool port_in_conflict(PortKind kind, std::uint16_t port) {
  switch (kind) {
    case PortKind::Rpc:
    case PortKind::ExtensionApi:
      return !tcp_port_free(port);
    case PortKind::Bt:
      // BitTorrent uses the same number for TCP and UDP, so either one being taken is a conflict.
      return !tcp_port_free(port) || !udp_port_free(port);
    case PortKind::Ed2k:
      return port != 0 && !tcp_port_free(port);
    case PortKind::Ed2kUdp:
      return port != 0 && !udp_port_free(port);
  }
  return false;
}

// Returns a reference, so the same switch serves both to fill the port values and to overwrite one
// after a move.
std::uint16_t& port_of(config::PortValues& ports, PortKind kind) {
  switch (kind) {
    case PortKind::Rpc:
      return ports.rpc;
    case PortKind::ExtensionApi:
      return ports.extension_api;
    case PortKind::Bt:
      return ports.bt;
    case PortKind::Ed2k:
      return ports.ed2k;
    case PortKind::Ed2kUdp:
      break;
  }
  return ports.ed2k_udp;
}

// A policy flag: false only when the entry is the JSON boolean false.
bool flag(const json& recovery, std::string_view key) {
  auto it = recovery.find(key);
  // A missing entry or one of another type counts as true: {"bt": false} gives false, while {"bt":
  // 0} and {} give true.
  return !(it != recovery.end() && it->is_boolean() && !it->get<bool>());
}

// The shared pass behind both entry points. Returns the moves made, which may be none even though
// a conflict remains, because a kind the policy does not allow is reported by event and not as an
// error.
Result<std::vector<PortSwitch>> reconcile(App& app, std::span<const PortKind> kinds,
                                          PortSwitchSource source) {
  // Both stores are opened before any port is tested, so a store that fails to open ends the call
  // with no event sent.
  auto config_store = config::open_store(app, config::kConfigStore);
  if (!config_store)
    return fail(AppError::store("Failed to open config.json: " + config_store.error()));
  auto system_store = config::open_store(app, config::kSystemStore);
  if (!system_store)
    return fail(AppError::store("Failed to open system.json: " + system_store.error()));

  // Without readable preferences an empty object stands in, which gives the default policy:
  // enabled, every kind allowed.
  json preferences = config::preferences_store(**config_store).value_or(json::object());
  config::PortValues ports;
  for (PortKind kind : kPortKinds) port_of(ports, kind) = read_port_preference(preferences, kind);
  const PortConflictPolicy policy = read_port_conflict_policy(preferences);

  // Holds the ports of all five kinds, not just those being tested, so that a move cannot land on
  // a port configured for another kind.
  std::set<std::uint16_t> exclusion;
  for (PortKind kind : kPortKinds) exclusion.insert(port_of(ports, kind));

  std::vector<PortSwitch> changes;
  for (PortKind kind : kinds) {
    // A reference into `ports`: assigning to it below is what puts the new number into the values
    // that get saved.
    std::uint16_t& port = port_of(ports, kind);
    if (!port_in_conflict(kind, port)) continue;
    if (!policy.allows(kind)) {
      (void)emit_port_auto_switch_failed(app.shell(),
                                         {port, kind, PortSwitchFailureReason::Disabled, source});
      continue;
    }
    // Copied before `port` is overwritten, since the search, the failure event and the change
    // record need the old number.
    const std::uint16_t old_port = port;
    // The kind gives up this number, so it leaves the set; the search still passes over it through
    // its last argument. With bt on a taken 29120 and the default range, the search starts at
    // 29000 and returns it if it is free and not excluded.
    exclusion.erase(old_port);
    const auto found =
        find_free_port_except(policy.range_start, policy.range_end, exclusion, old_port);
    if (!found) {
      (void)emit_port_auto_switch_failed(
          app.shell(), {old_port, kind, PortSwitchFailureReason::NoAvailablePort, source});
      // What was found for earlier kinds is dropped: nothing written, nothing announced.
      return fail(AppError::engine(fmt::format("No available port for {}", log_name(kind))));
    }
    // Reserved at once, so the next conflicting kind in this pass gets a different port.
    exclusion.insert(*found);
    port = *found;
    changes.push_back({kind, old_port, *found});
  }
  if (changes.empty()) return changes;

  // Saving comes before the announcement, so the front end hears only of ports that were stored. A
  // failed save returns its error and announces nothing.
  if (auto saved =
          config::save_port_preferences(**config_store, **system_store, preferences, ports);
      !saved) {
    return fail(saved.error());
  }
  (void)emit_port_auto_switched(app.shell(), changes);
  return changes;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names and forms

std::string_view json_name(PortKind kind) {
  return info(kind).json;
}
std::string_view log_name(PortKind kind) {
  return info(kind).log;
}
std::string_view preference_key(PortKind kind) {
  return info(kind).key;
}
std::uint16_t default_port(PortKind kind) {
  return info(kind).fallback;
}

std::string_view json_name(PortSwitchFailureReason r) {
  return kReasonJson[static_cast<std::size_t>(r)];
}
std::string_view log_name(PortSwitchFailureReason r) {
  return kReasonLog[static_cast<std::size_t>(r)];
}
std::string_view json_name(PortSwitchSource s) {
  return kSourceJson[static_cast<std::size_t>(s)];
}
std::string_view log_name(PortSwitchSource s) {
  return kSourceLog[static_cast<std::size_t>(s)];
}

bool PortConflictPolicy::allows(PortKind kind) const {
  // The master switch wins over the flags of the single kinds.
  if (!enabled) return false;
  switch (kind) {
    case PortKind::Rpc:
      return rpc;
    case PortKind::ExtensionApi:
      return extension_api;
    case PortKind::Bt:
      return bt;
    case PortKind::Ed2k:
      return ed2k;
    case PortKind::Ed2kUdp:
      return ed2k_udp;
  }
  return false;
}

json port_switch_json(const PortSwitch& change) {
  return json{
      {"kind", json_name(change.kind)}, {"oldPort", change.old_port}, {"newPort", change.new_port}};
}

json port_switch_failure_json(const PortSwitchFailure& failure) {
  return json{{"kind", json_name(failure.kind)},
              {"port", failure.port},
              {"reason", json_name(failure.reason)},
              {"source", json_name(failure.source)}};
}

std::string debug_text(const PortSwitch& change) {
  // Doubled braces are fmt's escape for a literal brace.
  return fmt::format("PortSwitch {{ kind: {}, old_port: {}, new_port: {} }}", log_name(change.kind),
                     change.old_port, change.new_port);
}

std::string debug_text(const std::vector<PortSwitch>& changes) {
  std::string out = "[";
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_text(changes[i]);
  }
  out += ']';
  return out;
}

std::string debug_text(const PortSwitchFailure& failure) {
  return fmt::format("PortSwitchFailure {{ kind: {}, port: {}, reason: {}, source: {} }}",
                     log_name(failure.kind), failure.port, log_name(failure.reason),
                     log_name(failure.source));
}

// ---------------------------------------------------------------------------
// Free-port tests

bool tcp_port_free(std::uint16_t port) {
  return can_bind(SOCK_STREAM, port);
}
bool udp_port_free(std::uint16_t port) {
  return can_bind(SOCK_DGRAM, port);
}

std::optional<std::uint16_t> find_free_port(const PortConflictPolicy& policy,
                                            const std::set<std::uint16_t>& exclusion) {
  if (policy.range_end < policy.range_start) return std::nullopt;
  // The counter is wider than a port on purpose: with range_end at 65535 a 16-bit counter would
  // wrap to 0 and the loop would not end.
  for (std::uint32_t port = policy.range_start; port <= policy.range_end; ++port) {
    const auto p = static_cast<std::uint16_t>(port);
    if (exclusion.contains(p)) continue;
    if (tcp_port_free(p) && udp_port_free(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> find_free_port_except(std::uint16_t range_start,
                                                   std::uint16_t range_end,
                                                   const std::set<std::uint16_t>& exclusion,
                                                   std::uint16_t skip) {
  if (range_end < range_start) return std::nullopt;
  for (std::uint32_t port = range_start; port <= range_end; ++port) {
    const auto p = static_cast<std::uint16_t>(port);
    if (p == skip || exclusion.contains(p)) continue;
    // Both protocols must be free whatever the kind, so a port held only for UDP is passed over
    // even when an RPC port is being moved.
    if (tcp_port_free(p) && udp_port_free(p)) return p;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Preference readers

std::uint16_t read_port_preference(const json& preferences, PortKind kind) {
  // The RPC port has its own reader in config; the other kinds go by their table row.
  if (kind == PortKind::Rpc) return config::read_rpc_port(preferences);
  return config::read_port_value(preferences, preference_key(kind), default_port(kind));
}

std::uint16_t read_port_value(const json& object, std::string_view key, std::uint16_t fallback) {
  // The config:: qualifier is needed, as the bare name would make this function call itself.
  return config::read_port_value(object, key, fallback);
}

PortConflictPolicy read_port_conflict_policy(const json& preferences) {
  PortConflictPolicy policy;
  const json* recovery = nullptr;
  if (preferences.is_object()) {
    if (auto it = preferences.find("portConflictRecovery");
        it != preferences.end() && it->is_object()) {
      recovery = &*it;
    }
  }
  // enabled: portConflictRecovery.enabled, else the older autoChangeConflictingPorts, else on.
  const json* enabled = nullptr;
  // Only a boolean counts here. With "enabled" false the older key is ignored, while a non-boolean
  // "enabled" lets the older key decide.
  if (recovery != nullptr) {
    if (auto it = recovery->find("enabled"); it != recovery->end() && it->is_boolean())
      enabled = &*it;
  }
  if (enabled == nullptr && preferences.is_object()) {
    if (auto it = preferences.find("autoChangeConflictingPorts");
        it != preferences.end() && it->is_boolean()) {
      enabled = &*it;
    }
  }
  policy.enabled = enabled == nullptr || enabled->get<bool>();
  // Without a recovery object the range and the flags of the kinds keep the struct's defaults,
  // though `enabled` may already be off through the older key.
  if (recovery == nullptr) return policy;

  policy.range_start = read_port_value(*recovery, "rangeStart", kDefaultRangeStart);
  policy.range_end = read_port_value(*recovery, "rangeEnd", kDefaultRangeEnd);
  // The lower bound is raised before the ends are compared. A range of 80 to 500 becomes 1024 to
  // 500, which is reversed, so both ends return to 29000 and 29999; 80 to 2000 becomes 1024 to
  // 2000 and stands.
  if (policy.range_start < kLowestRangeStart) policy.range_start = kLowestRangeStart;
  if (policy.range_end < policy.range_start) {
    policy.range_start = kDefaultRangeStart;
    policy.range_end = kDefaultRangeEnd;
  }
  policy.rpc = flag(*recovery, "rpc");
  policy.extension_api = flag(*recovery, "extensionApi");
  policy.bt = flag(*recovery, "bt");
  policy.ed2k = flag(*recovery, "ed2k");
  policy.ed2k_udp = flag(*recovery, "ed2kUdp");
  return policy;
}

// ---------------------------------------------------------------------------
// Reconciliation and events

Result<std::vector<PortSwitch>> reconcile_ports_at_start(App& app) {
  return reconcile(app, kStartKinds, PortSwitchSource::Startup);
}

Result<std::vector<PortSwitch>> reconcile_ports_after_conflict(App& app,
                                                               std::span<const PortKind> kinds) {
  // The kinds are tested again by binding, so one whose port has become free in the meantime is
  // left alone.
  return reconcile(app, kinds, PortSwitchSource::BtRuntime);
}

Result<void> emit_port_auto_switched(Shell& shell, const std::vector<PortSwitch>& changes) {
  if (changes.empty()) return {};
  log::warn(kPortGuardLogTarget,
            fmt::format("port_guard:auto-switched ports={}", debug_text(changes)));
  // The payload is an array even for a single move, whereas a failure event carries one object and
  // is sent once per unresolved kind.
  json payload = json::array();
  for (const auto& change : changes) payload.push_back(port_switch_json(change));
  return shell.emit(kPortAutoSwitchedEvent, payload);
}

Result<void> emit_port_auto_switch_failed(Shell& shell, const PortSwitchFailure& failure) {
  log::warn(kPortGuardLogTarget,
            fmt::format("port_guard:auto-switch failed={}", debug_text(failure)));
  return shell.emit(kPortAutoSwitchFailedEvent, port_switch_failure_json(failure));
}

}  // namespace kestrune::port_guard
