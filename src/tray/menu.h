#pragma once
// What the tray's menu items, its primary click and the loss of the desktop's
// tray watcher do. They arrive on the tray service's own thread and only log,
// spawn or schedule, so no engine call runs there.

#include <string_view>

#include "app/app.h"
#include "app/awaitable.h"

namespace kestrune::tray {

// Runs the action of one menu item; an id not in the menu does nothing.
void tray_menu_event(App& app, std::string_view id);

// The item's Activate (primary click): brings the main window forward.
void tray_activate(App& app);

// The StatusNotifierWatcher left the bus: a warning, and the main window comes
// forward so the user is not left without a way back.
void tray_watcher_offline(App& app, std::string_view reason);

// "Pause All": every task, forced. Failures are a warning line only.
awaitable<void> tray_pause_all_task(App& app);
// "Resume All": the tasks the policies allow. Failures are a warning line only.
awaitable<void> tray_resume_all_task(App& app);

}  // namespace kestrune::tray
