/*
 * Takes the main window off the screen in one of two ways, chosen by a preference read on every
 * call. Normally the window is hidden and its page lives on; in lightweight mode its state is
 * saved, the input queues are told to wait, and the window is destroyed.
 */
#include "tray/minimize.h"

#include <fmt/format.h>

#include "app/log.h"
#include "services/config/preferences.h"
#include "services/deep_link/queue.h"
#include "services/external_input/queue.h"
#include "services/frontend_action/queue.h"
#include "shell/shell.h"

namespace kestrune {

namespace {
constexpr std::string_view kMinimizeLogTarget = "kestrune_lib";
}  // namespace

void minimize_main_window_to_tray(App& app, std::string_view label) {
  // exchange returns the old value, so the end of the phase is logged on the first call and later
  // calls find false.
  if (auto* phase = app.state<LaunchPhaseState>(); phase && phase->cold_start.exchange(false)) {
    log::info(kMinimizeLogTarget, "lifecycle: cold-start phase ended");
  }
  if (config::read_bool_preference(app, "lightweightMode")) {
    log::info(kMinimizeLogTarget, fmt::format("tray:lightweight-destroy label={}", label));
    // The save must come before the window is gone; a failed save is logged and does not stop the
    // destruction.
    if (auto saved = app.shell().save_window_state(); !saved) {
      log::warn(kMinimizeLogTarget,
                fmt::format("window-state:save-before-lightweight-destroy-failed error={}",
                            saved.error().text()));
    }
    // Whatever arrives while the page is gone waits for the next page.
    services::mark_deep_links_unready(app);
    services::mark_external_inputs_unready(app);
    services::mark_frontend_actions_unready(app);
    (void)app.shell().destroy_window(label);
    return;
  }
  log::info(kMinimizeLogTarget, fmt::format("tray:hide label={}", label));
  (void)app.shell().hide_window(label);
}

}  // namespace kestrune
