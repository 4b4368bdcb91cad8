#pragma once
// IPC commands of the state database: database_initialize, database_reset,
// database_schema_version.

namespace kestrune::commands {

class CommandTable;

void register_database_commands(CommandTable& table);

}  // namespace kestrune::commands
