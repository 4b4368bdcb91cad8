#pragma once
// Power commands: `system_shutdown` powers the machine off now;
// `cancel_shutdown` cancels every pending power-off countdown.

namespace kestrune::commands {

class CommandTable;

void register_power_commands(CommandTable& table);

}  // namespace kestrune::commands
