#pragma once
// Commands of the window shell's own facilities, which the page reaches as
// "plugin:<facility>|<command>" beside the program's named commands: start at
// login, the opener, the process, the deep-link facility, the configuration
// stores, and the page's log channel, dialogs, notifications, os, locale, fs
// and clipboard. They register in the one command table.

#include <string>
#include <string_view>

namespace kestrune::commands {

class CommandTable;

inline constexpr std::string_view kFacilityPrefix = "plugin:";

// The table name of a facility command: facility("autostart|enable").
inline std::string facility(std::string_view command) {
  return std::string(kFacilityPrefix) + std::string(command);
}

void register_facility_commands(CommandTable& table);
// The page's log channel, dialogs, notifications, os, locale, fs and clipboard
// (page_facilities.cpp); part of register_facility_commands.
void register_page_facility_commands(CommandTable& table);

}  // namespace kestrune::commands
