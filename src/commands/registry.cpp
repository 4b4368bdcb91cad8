#include "commands/dispatcher.h"
#include "commands/logging.h"
#include "commands/proxy.h"

namespace kestrune::commands {

// Each command family adds its register function here.
void register_all_commands(CommandTable& table) {
  register_logging_commands(table);
  register_proxy_commands(table);
}

}  // namespace kestrune::commands
