/*
 * Finds an Internet gateway and sends it port mapping requests through miniupnpc. discover fills a
 * UpnpGateway, and the other methods need its control URL and service type for their requests. The
 * client keeps no gateway between calls, only the optional description URL, so the caller passes
 * the struct back each time. Failed requests become error texts through upnp_error_text, and the
 * mapping code reads one of those texts to decide on a retry.
 */
#include "services/upnp/client.h"

#include <fmt/format.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "net/url.h"

namespace kestrune::upnp {

namespace {

// The SSDP wait: MX 3 (miniupnpc derives MX from it).
constexpr int kDiscoverDelayMs = 3000;

class MiniupnpcClient final : public UpnpClient {
 public:
  explicit MiniupnpcClient(std::optional<std::string> description_url)
      : description_url_(std::move(description_url)) {}

  std::expected<UpnpGateway, std::string> discover() override {
    // Zeroed so that the pointers are null where miniupnpc fills nothing in; the null check on
    // controlURL depends on that.
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[64] = {0};
    int found = 0;
    if (description_url_) {
      found = UPNP_GetIGDFromUrl(description_url_->c_str(), &urls, &data, lan, sizeof lan);
      if (found == 0) {
        return std::unexpected("no Internet Gateway Device at " + *description_url_);
      }
    } else {
      int error = 0;
      UPNPDev* devices = upnpDiscover(kDiscoverDelayMs, nullptr, nullptr, 0, 0, 2, &error);
      // An empty list with error 0 means the search ran and nobody replied, which is told apart
      // from a failed search.
      if (devices == nullptr) {
        return std::unexpected(error == 0 ? std::string("no UPnP device answered the search")
                                          : fmt::format("SSDP search failed (error {})", error));
      }
      // Any nonzero result goes on, whatever kind of device it stands for; the check for empty
      // fields further down sorts out the unusable ones.
      found = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
      freeUPNPDevlist(devices);
      if (found == 0) {
        FreeUPNPUrls(&urls);
        return std::unexpected("no Internet Gateway Device found");
      }
    }
    UpnpGateway gateway;
    // Both strings are copied out before FreeUPNPUrls releases the URL memory.
    gateway.control_url = urls.controlURL != nullptr ? urls.controlURL : "";
    gateway.service_type = data.first.servicetype;
    FreeUPNPUrls(&urls);
    // miniupnpc takes any answer as a description; one that names no WAN
    // connection service is no gateway.
    if (gateway.service_type.empty() || gateway.control_url.empty()) {
      return std::unexpected("the device describes no WAN connection service");
    }
    if (auto url = net::Url::parse(gateway.control_url); url && url->host()) {
      gateway.host = url->host()->kind == net::Host::Kind::Ipv6 ? "" : url->host()->serialize();
    }
    return gateway;
  }

  std::expected<std::string, std::string> external_ip(const UpnpGateway& gateway) override {
    char ip[64] = {0};
    const int rc =
        UPNP_GetExternalIPAddress(gateway.control_url.c_str(), gateway.service_type.c_str(), ip);
    if (rc != UPNPCOMMAND_SUCCESS) return std::unexpected(upnp_error_text(rc));
    return std::string(ip);
  }

  std::expected<void, std::string> add_port_mapping(const UpnpGateway& gateway,
                                                    UpnpProtocol protocol, std::uint16_t port,
                                                    const std::string& internal_client,
                                                    std::string_view description,
                                                    unsigned lease_seconds) override {
    // The C API wants terminated strings, which a string_view does not promise, so the arguments
    // are held in local strings for the call.
    const std::string p = std::to_string(port);
    const std::string lease = std::to_string(lease_seconds);
    const std::string desc(description);
    const std::string proto(protocol_name(protocol));
    // The same port is passed as external and internal port, and the null remote host opens the
    // mapping to every sender.
    const int rc = UPNP_AddPortMapping(gateway.control_url.c_str(), gateway.service_type.c_str(),
                                       p.c_str(), p.c_str(), internal_client.c_str(), desc.c_str(),
                                       proto.c_str(), nullptr, lease.c_str());
    if (rc != UPNPCOMMAND_SUCCESS) return std::unexpected(upnp_error_text(rc));
    return {};
  }

  std::expected<void, std::string> delete_port_mapping(const UpnpGateway& gateway,
                                                       UpnpProtocol protocol,
                                                       std::uint16_t port) override {
    const std::string p = std::to_string(port);
    const std::string proto(protocol_name(protocol));
    // A gateway identifies a mapping by remote host, external port and protocol, so the null here
    // has to match the one given when adding.
    const int rc = UPNP_DeletePortMapping(gateway.control_url.c_str(), gateway.service_type.c_str(),
                                          p.c_str(), proto.c_str(), nullptr);
    if (rc != UPNPCOMMAND_SUCCESS) return std::unexpected(upnp_error_text(rc));
    return {};
  }

 private:
  std::optional<std::string> description_url_;
};

}  // namespace

std::string_view protocol_name(UpnpProtocol protocol) {
  return protocol == UpnpProtocol::Tcp ? "TCP" : "UDP";
}

// The wording for 725 is matched by is_permanent_lease_error, so changing it here alone would end
// the retry with a permanent lease.
std::string upnp_error_text(int code) {
  // UPnP error 725, OnlyPermanentLeasesSupported.
  if (code == 725) return "UPnP error 725: the gateway only supports permanent leases";
  const char* text = strupnperror(code);
  if (text == nullptr) return fmt::format("UPnP error {}", code);
  return fmt::format("UPnP error {}: {}", code, text);
}

std::unique_ptr<UpnpClient> make_miniupnpc_client(std::optional<std::string> description_url) {
  return std::make_unique<MiniupnpcClient>(std::move(description_url));
}

}  // namespace kestrune::upnp
