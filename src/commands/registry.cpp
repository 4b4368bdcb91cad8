#include "commands/app_shell.h"
#include "commands/dispatcher.h"

namespace kestrune::commands {

// Each command family adds its register function here.
void register_all_commands(CommandTable& table) {
  register_app_shell_commands(table);
}

}  // namespace kestrune::commands
