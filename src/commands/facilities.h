#pragma once
// Commands of the window shell's own facilities, which the page reaches as
// "plugin:<facility>|<command>" beside the program's named commands: start at
// login, the opener, the process, the deep-link facility and the
// configuration stores.

#include "app/app.h"
#include "commands/dispatcher.h"

namespace kestrune {

inline constexpr std::string_view kFacilityPrefix = "plugin:";

// Handles a facility command and replies; false (invoke untouched) for any other name.
bool invoke_facility(App& app, commands::Invoke& invoke);

}  // namespace kestrune
