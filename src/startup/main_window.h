#pragma once
// Bringing the main window to the user: every entry point (tray, second launch,
// the input routers) asks for it here. The job runs on the blocking pool,
// rebuilds window "main" when lightweight mode destroyed it, and hands the
// un-minimise/show/focus calls to the main thread.

#include <mutex>
#include <string_view>

#include "app/app.h"

namespace kestrune {

// Managed state: serialises the look-up and rebuilding of window "main".
struct MainWindowState {
  std::mutex lock;
};

// Returns at once; the activation runs on the blocking pool. `activate` false
// only makes sure the window exists.
void schedule_main_window_activation(App& app, std::string_view source, bool activate);

// The main-thread half: restores the geometry of a rebuilt window, then
// un-minimises, shows and focuses it when `activate` is set.
void activate_main_window(App& app, std::string_view source, bool recreated, bool activate);

}  // namespace kestrune
