#pragma once
// Managed states whose owners are being built on other branches. Start-up
// registers every state of its tables with the stated empty value, so each one
// has a stand-in here with that value; the owner's real type replaces the
// stand-in (and its line in the registration) when it lands.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "app/sync.h"
#include "services/power/shutdown.h"

namespace kestrune::pending {

// Power-off countdown: not cancelled.
using ShutdownCancelState = services::power::ShutdownCancelState;

}  // namespace kestrune::pending
