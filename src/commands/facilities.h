#pragma once
// Commands of the window shell's own facilities, which the page reaches as
// "plugin:<facility>|<command>" beside the program's named commands: start at
// login, the opener, the process, the deep-link facility and the
// configuration stores. They register in the one command table.

#include <string_view>

namespace kestrune::commands {

class CommandTable;

inline constexpr std::string_view kFacilityPrefix = "plugin:";

void register_facility_commands(CommandTable& table);

}  // namespace kestrune::commands
