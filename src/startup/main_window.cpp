/*
 * Makes sure the main window exists and brings it forward, in two stages on different threads.
 * schedule_main_window_activation queues activation_job on the blocking pool; the job looks the
 * window up, rebuilds it if needed, and passes activate_main_window to the main thread with a flag
 * saying whether it was rebuilt. MainWindowState must be registered beforehand, or the request is
 * only logged as failed.
 */
#include "startup/main_window.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <string>

#include "app/log.h"
#include "app/runtime.h"
#include "services/deep_link/queue.h"
#include "services/external_input/queue.h"
#include "services/frontend_action/queue.h"
#include "shell/shell.h"
#include "startup/window.h"
#include "tray/state.h"

namespace kestrune {

namespace {

void activation_job(App& app, const std::string& source, bool activate) {
  auto* state = app.state<MainWindowState>();
  if (state == nullptr) {
    log::error(
        tray::kTrayTarget,
        fmt::format("window:request-failed source={} error=MainWindowState not managed", source));
    return;
  }
  // Held from the look-up to the hand-over: otherwise two requests could both find no window and
  // both build one. As it is, the second sees the first one's window and passes recreated as
  // false.
  std::lock_guard lk(state->lock);
  bool recreated = false;
  if (!app.shell().window_exists(kMainWindowLabel)) {
    log::warn(tray::kTrayTarget, "tray:window-not-found label=main — recreating");
    // The new page must drain the queues again before anything is emitted to it.
    services::mark_deep_links_unready(app);
    services::mark_external_inputs_unready(app);
    services::mark_frontend_actions_unready(app);
    if (auto built = app.shell().create_main_window(); !built) {
      log::error(tray::kTrayTarget,
                 fmt::format("tray:window-recreate-failed error={}", built.error().text()));
      log::error(tray::kTrayTarget, fmt::format("window:request-failed source={}", source));
      // The queues stay marked unready here, and no activation is handed to the main thread.
      return;
    }
    recreated = true;
  }
  app.shell().run_on_main_thread([&app, source, recreated, activate] {
    activate_main_window(app, source, recreated, activate);
  });
}

}  // namespace

void schedule_main_window_activation(App& app, std::string_view source, bool activate) {
  // The job may run after this call has returned, so it takes its own copy of the source text.
  asio::post(app.runtime().blocking_pool(), [&app, source = std::string(source), activate] {
    activation_job(app, source, activate);
  });
}

void activate_main_window(App& app, std::string_view source, bool recreated, bool activate) {
  Shell& shell = app.shell();
  if (recreated) {
    // Geometry comes first so that it is settled before the window is shown; it is restored even
    // if activate is false.
    restore_main_window_state(app, kMainWindowLabel);
    log::info(tray::kTrayTarget, "tray:window-recreated label=main");
  }
  if (!activate) return;
  log::info(tray::kTrayTarget, fmt::format("window:activate-start source={}", source));
  // Each of the three calls is tried even if the one before it failed.
  if (auto r = shell.unminimize_window(kMainWindowLabel); !r) {
    log::warn(tray::kTrayTarget, fmt::format("window:activate-unminimize-failed source={} error={}",
                                             source, r.error().text()));
  }
  if (auto r = shell.show_window(kMainWindowLabel); !r) {
    log::warn(tray::kTrayTarget, fmt::format("window:activate-show-failed source={} error={}",
                                             source, r.error().text()));
  }
  if (auto r = shell.focus_window(kMainWindowLabel); !r) {
    log::warn(tray::kTrayTarget, fmt::format("window:activate-focus-failed source={} error={}",
                                             source, r.error().text()));
  }
  log::info(tray::kTrayTarget, fmt::format("window:activate-done source={}", source));
}

}  // namespace kestrune
