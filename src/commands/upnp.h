#pragma once
// UPnP commands: start_upnp_mapping, stop_upnp_mapping, get_upnp_status.

namespace kestrune::commands {

class CommandTable;
void register_upnp_commands(CommandTable& table);

}  // namespace kestrune::commands
