#pragma once
// Closing the main window never ends the program: it hides to the tray or asks
// the front end to show its exit dialog. A real exit stops the engine, the local
// HTTP API and the UPnP mappings in turn, within an overall time bound, so a
// hung engine cannot hold the desktop session.

#include <chrono>
#include <functional>
#include <string_view>

#include "app/app.h"
#include "app/awaitable.h"
#include "shell/events.h"
#include "tray/minimize.h"

namespace kestrune {

using namespace std::chrono_literals;

// The three exit steps and their bounds. The defaults are the program's own.
struct ExitSteps {
  std::function<awaitable<void>(App&, bool clear_completed)> engine_stop;
  // Ends the engine process at once; called when the engine step overruns its share.
  std::function<void(App&)> force_kill_engine;
  std::function<awaitable<void>(App&)> stop_http_api;
  std::function<awaitable<void>(App&)> remove_upnp_mappings;
  std::chrono::milliseconds overall_bound = 10s;
  std::chrono::milliseconds http_api_bound = 500ms;
  std::chrono::milliseconds upnp_bound = 2s;

  [[nodiscard]] static ExitSteps program_defaults();
};

// The window-event handler. Returns true when a requested close is prevented.
bool handle_main_window_event(App& app, const WindowEvent& event);

// The run-event handler. For an exit request, returns true to refuse it; for the
// exit itself, runs the exit sequence on the calling (event-loop) thread.
bool handle_run_event(App& app, const RunEvent& event, const ExitSteps& steps);

// Ends the engine process at once (SIGKILL), taking it out of the engine state.
void kill_engine_now(App& app);

// The exit sequence alone: engine, HTTP API, UPnP, each after the one before.
void run_exit_sequence(App& app, const ExitSteps& steps);

}  // namespace kestrune
