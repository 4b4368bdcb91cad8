#pragma once
// Starting the tray: the task setup spawns with the tray's two shared cells.

#include <optional>
#include <string>

#include "app/app.h"
#include "app/awaitable.h"
#include "tray/state.h"

namespace kestrune::tray {

// Where the tray publishes its item. Setup uses the defaults; a test registers
// this as managed state before setup runs to point the tray at its own bus, or
// to leave the tray out.
struct TrayOptions {
  bool enabled = true;
  std::optional<std::string> bus_address;  // the session bus when empty
  int call_timeout_ms = 5'000;
};

// Publishes the tray item and stores its handle in `cells.service`. When the
// tray cannot be registered: "tray:registration-failed error={}" and the main
// window is brought forward ("tray-unavailable"); the handle slot stays empty.
awaitable<void> linux_tray_start(App& app, TrayMenuState cells, TrayOptions options);

}  // namespace kestrune::tray
