#include "commands/dispatcher.h"

namespace kestrune::commands {

// Each command family adds its register function here.
void register_all_commands(CommandTable& table) { (void)table; }

}  // namespace kestrune::commands
