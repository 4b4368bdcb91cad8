#pragma once
// IPC command of the browser-launcher registration: native_messaging_status,
// the JSON status report that the diagnostics include.

namespace kestrune::commands {

class CommandTable;

void register_native_messaging_commands(CommandTable& table);

}  // namespace kestrune::commands
