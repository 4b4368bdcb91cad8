/*
 * Registers the synchronous lookup of a list of peer addresses in the app's GeoIP state, with
 * names in the requested locale.
 */
#include "commands/geoip.h"

#include "commands/dispatcher.h"
#include "services/geoip/geoip.h"

namespace kestrune::commands {

void register_geoip_commands(CommandTable& table) {
  table.add_sync("lookup_peer_ips", [](App& app, const Args& args) -> Result<nlohmann::json> {
    const auto ips = args.required<std::vector<std::string>>("ips");
    const auto locale = args.required<std::string>("locale");
    const auto* state = app.state<geoip::GeoIpState>();
    // Without that state the answer is an empty object, not an error.
    if (state == nullptr) return nlohmann::json::object();
    return geoip::lookup_peer_ips(*state, ips, locale);
  });
}

}  // namespace kestrune::commands
