#pragma once
// Commands of the application shell itself: the window menu and tray title,
// the BitTorrent port check, the pending-input queues and hiding the main
// window to the tray.

#include "commands/dispatcher.h"

namespace kestrune::commands {

void register_app_shell_commands(CommandTable& table);

}  // namespace kestrune::commands
