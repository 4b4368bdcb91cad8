#pragma once
// GeoIP commands: lookup_peer_ips.

namespace kestrune::commands {

class CommandTable;
void register_geoip_commands(CommandTable& table);

}  // namespace kestrune::commands
