#pragma once
// Tracker-list commands: fetch_tracker_sources.

namespace kestrune::commands {

class CommandTable;
void register_tracker_commands(CommandTable& table);

}  // namespace kestrune::commands
