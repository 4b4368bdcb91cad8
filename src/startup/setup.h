#pragma once
// Start-up: the managed states registered before the window shell is built, and
// the setup hook that registers the rest and starts the background jobs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/log_policy.h"
#include "tray/minimize.h"

namespace kestrune {

inline constexpr std::string_view kAppVersion = KESTRUNE_VERSION;

// The background jobs of setup that work on managed state (the database
// start-up task). Whoever tears an App down in-process (tests, the harness)
// waits for them first, so no job outlives the states it uses.
struct StartupJobs {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool database_done = false;
};
// True when the jobs ended within `timeout` (or setup never ran).
bool wait_for_startup_jobs(App& app, std::chrono::milliseconds timeout);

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
