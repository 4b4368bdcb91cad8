#pragma once
// IPC command of the local HTTP API: restart_http_api.

namespace kestrune::commands {

class CommandTable;

void register_http_api_commands(CommandTable& table);

}  // namespace kestrune::commands
