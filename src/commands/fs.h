#pragma once
// The file-system and window commands of the front end: revealing, opening,
// listing, reading and testing local paths, clearing the logs, the autostart
// question and the window's launcher features.

#include "commands/dispatcher.h"

namespace kestrune::commands {

void register_fs_commands(CommandTable& table);

}  // namespace kestrune::commands
