#pragma once
// Sending the main window to the tray: the window-close handler and the
// minimize_to_tray command both end here.

#include <atomic>
#include <string_view>

#include "app/app.h"

namespace kestrune {

// Managed state: the cold-start phase, true from setup until the main window
// first goes to the tray.
struct LaunchPhaseState {
  std::atomic<bool> cold_start{true};
};

// Hides window `label` to the tray, or destroys it in lightweight mode.
void minimize_main_window_to_tray(App& app, std::string_view label);

}  // namespace kestrune
