#pragma once
// IPC commands of the saved HTTP credentials: http_auth_find, http_auth_save,
// http_auth_mark_used.

namespace kestrune::commands {

class CommandTable;

void register_http_auth_commands(CommandTable& table);

}  // namespace kestrune::commands
