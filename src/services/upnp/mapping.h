#pragma once
// UPnP forwarding of the engine's ED2K TCP and UDP ports on the local gateway:
// mapped when the front end asks, renewed every half hour while a lease runs,
// removed on request, before every new mapping and at exit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "app/sync.h"
#include "services/upnp/client.h"

namespace kestrune {
class App;
}

namespace kestrune::upnp {

inline constexpr std::string_view kUpnpLogTarget = "kestrune_lib::upnp";
inline constexpr std::string_view kUpnpCommandsLogTarget = "kestrune_lib::commands::upnp";
inline constexpr unsigned kUpnpLeaseSeconds = 3600;
inline constexpr unsigned kUpnpPermanentLease = 0;
inline constexpr std::chrono::seconds kUpnpRenewalPeriod{1800};
inline constexpr std::string_view kUpnpDescription = "Kestrune";
inline constexpr std::chrono::seconds kUpnpExitLimit{2};

struct UpnpMapping {
  std::uint16_t external_port = 0;
  std::uint16_t internal_port = 0;
  UpnpProtocol protocol = UpnpProtocol::Tcp;
  bool permanent = false;

  friend bool operator==(const UpnpMapping&, const UpnpMapping&) = default;
};

// What the state needs from outside; production uses miniupnpc and real time.
struct UpnpEnvironment {
  std::function<std::unique_ptr<UpnpClient>()> make_client = [] { return make_miniupnpc_client(); };
  std::chrono::steady_clock::duration renewal_period = kUpnpRenewalPeriod;
  // This machine's IPv4 address toward the gateway (upnp_local_address).
  std::function<std::string(const std::string& gateway_host)> local_address;
};

class UpnpState {
 public:
  explicit UpnpState(UpnpEnvironment environment = {});

  // Serialises start and stop; held across gateway requests.
  AsyncMutex operation_lock;

  // The record: held only to read or replace the two fields below.
  std::mutex record_mutex;
  std::vector<UpnpMapping> mappings;  // what the last start mapped
  std::optional<StopSender> renewal;  // raised to abort the renewal task

  UpnpEnvironment environment;
};

struct UpnpStartReply {
  std::string external_ip;
  std::vector<UpnpMapping> mapped;
  std::vector<std::string> errors;
};
// {"errors", "externalIp", "mappedPorts", "success": true}.
[[nodiscard]] nlohmann::json to_json(const UpnpStartReply& reply);

// {"active", "ports"}; takes only the record lock, never asks the gateway.
[[nodiscard]] nlohmann::json get_upnp_status(UpnpState& state);

// "UPnP gateway discovery failed: {}".
[[nodiscard]] std::expected<UpnpGateway, std::string> discover_upnp_gateway(UpnpClient& client);
// This machine's IPv4 address toward the gateway (a UDP socket connected to
// its port 80, nothing sent), or 0.0.0.0.
[[nodiscard]] std::string upnp_local_address(const std::string& gateway_host);
// Whether the gateway was mapped with a permanent lease, or the error text.
[[nodiscard]] std::expected<bool, std::string> add_upnp_port_mapping(UpnpClient& client,
                                                                     const UpnpGateway& gateway,
                                                                     UpnpProtocol protocol,
                                                                     std::uint16_t port,
                                                                     const std::string& local);
[[nodiscard]] bool is_permanent_lease_error(std::string_view text);

// Blocking gateway work runs on the run time's blocking pool.
[[nodiscard]] awaitable<Result<UpnpStartReply>> start_upnp(Runtime& runtime, UpnpState& state,
                                                           std::optional<std::uint16_t> tcp_port,
                                                           std::optional<std::uint16_t> udp_port);
awaitable<void> stop_upnp(Runtime& runtime, UpnpState& state);
awaitable<void> delete_upnp_port_mappings(Runtime& runtime, UpnpState& state);

// The exit step: stop_upnp with the registered state, when there is one.
awaitable<void> remove_upnp_mapping_on_exit(App& app);

}  // namespace kestrune::upnp
