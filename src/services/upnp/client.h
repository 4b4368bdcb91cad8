#pragma once
// The UPnP Internet Gateway Device client behind the port mapping: gateway
// search and the WANIPConnection actions GetExternalIPAddress, AddPortMapping
// and DeletePortMapping. Every call blocks; callers run them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::upnp {

enum class UpnpProtocol { Tcp, Udp };
[[nodiscard]] std::string_view protocol_name(UpnpProtocol protocol);  // "TCP", "UDP"

struct UpnpGateway {
  std::string control_url;
  std::string service_type;
  std::string host;  // the gateway's address from its control URL
};

class UpnpClient {
 public:
  virtual ~UpnpClient() = default;
  // Errors are the client's texts.
  [[nodiscard]] virtual std::expected<UpnpGateway, std::string> discover() = 0;
  [[nodiscard]] virtual std::expected<std::string, std::string> external_ip(
      const UpnpGateway& gateway) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> add_port_mapping(
      const UpnpGateway& gateway, UpnpProtocol protocol, std::uint16_t port,
      const std::string& internal_client, std::string_view description, unsigned lease_seconds) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> delete_port_mapping(
      const UpnpGateway& gateway, UpnpProtocol protocol, std::uint16_t port) = 0;
};

// The text for a UPnP error code; 725 reads "only supports permanent leases".
[[nodiscard]] std::string upnp_error_text(int code);

// miniupnpc. Without a description URL the gateway is searched by SSDP
// (M-SEARCH for InternetGatewayDevice:1 to 239.255.255.250:1900, MX 3); with
// one, its root description is read directly and nothing is multicast.
[[nodiscard]] std::unique_ptr<UpnpClient> make_miniupnpc_client(
    std::optional<std::string> description_url = std::nullopt);

}  // namespace kestrune::upnp
