#pragma once
// Proxy commands: normalize_proxy_bypass, get_system_proxy.

#include "commands/dispatcher.h"

namespace kestrune::commands {

void register_proxy_commands(CommandTable& table);

}  // namespace kestrune::commands
