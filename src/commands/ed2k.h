#pragma once
// IPC commands of the ED2K bootstrap files: sync_ed2k_bootstrap_files and
// get_ed2k_bootstrap_status (the files themselves are services/ed2k/bootstrap).

namespace kestrune::commands {

class CommandTable;

void register_ed2k_commands(CommandTable& table);

}  // namespace kestrune::commands
