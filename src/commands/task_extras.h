#pragma once
// IPC commands of the task service beyond the basic family: renaming a
// completed download's file, finishing P2P sharing, the media task commands
// and ED2K search.

namespace kestrune::commands {

class CommandTable;

void register_task_extras_commands(CommandTable& table);

}  // namespace kestrune::commands
