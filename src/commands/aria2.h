#pragma once
// IPC commands of the task service (family aria2_): task lists and items,
// BitTorrent file selection, trackers, web seeds, peers and files, torrent
// inspection, options, statistics and engine session commands.

namespace kestrune::commands {

class CommandTable;

void register_aria2_commands(CommandTable& table);

}  // namespace kestrune::commands
