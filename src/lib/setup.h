#pragma once
// Start-up: the managed states registered before the window shell is built, and
// the setup hook that registers the rest and starts the background jobs.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "app/app.h"
#include "log_policy.h"

namespace kestrune {

inline constexpr std::string_view kAppVersion = KESTRUNE_VERSION;

// Managed state: the cold-start phase, true from setup until the main window
// first goes to the tray.
struct LaunchPhaseState {
  std::atomic<bool> cold_start{true};
};

// Registers the eight states that exist before the window shell is built
// (log level cell, engine, media, supervisor, UPnP, the update and shutdown
// cancel states), in that order.
void register_startup_states(App& app, log_policy::LogLevelControl log_level);

// The setup hook. Registers the remaining states, starts the start-up jobs
// without waiting for them, restores the main window, decides whether an
// autostart launch stays hidden and routes the launch's deep links. Never fails
// and never starts the engine.
void app_setup(App& app);

// True when an argument equals "--autostart" or begins with "--autostart=".
[[nodiscard]] bool has_autostart_arg(const std::vector<std::string>& args);

}  // namespace kestrune
