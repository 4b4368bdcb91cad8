#pragma once
// IPC command of desktop notifications: send_app_system_notification.

namespace kestrune::commands {

class CommandTable;

void register_notification_commands(CommandTable& table);

}  // namespace kestrune::commands
