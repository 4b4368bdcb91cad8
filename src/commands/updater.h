#pragma once
// Update commands: check_for_update, download_update, cancel_update, apply_update.

namespace kestrune::commands {

class CommandTable;
void register_updater_commands(CommandTable& table);

}  // namespace kestrune::commands
