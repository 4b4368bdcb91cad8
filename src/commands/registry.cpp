#include "commands/app_shell.h"
#include "commands/dispatcher.h"
#include "commands/logging.h"

namespace kestrune::commands {

// Each command family adds its register function here.
void register_all_commands(CommandTable& table) {
  register_logging_commands(table);
  register_app_shell_commands(table);
}

}  // namespace kestrune::commands
