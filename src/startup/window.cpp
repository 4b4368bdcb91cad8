/*
 * Decides what happens to the main window at two moments: when setup restores its saved geometry,
 * and when a later launch hands over its arguments. For a later launch the checks run in a fixed
 * order and the first match ends it: deep links are routed, then an autostart is ignored, and
 * otherwise the window comes forward.
 */
#include "startup/window.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/log.h"
#include "services/config/preferences.h"
#include "services/deep_link/queue.h"
#include "shell/deep_link_facility.h"
#include "shell/shell.h"
#include "startup/main_window.h"

namespace kestrune {

namespace {
constexpr std::string_view kWindowLogTarget = "kestrune_lib";

// For example "--autostart=1" counts, but "--autostarted" does not.
bool is_autostart_arg(const std::string& arg) {
  return arg == "--autostart" || arg.starts_with("--autostart=");
}
}  // namespace

std::optional<std::string_view> main_window_lookup(App& app) {
  if (!app.shell().window_exists(kMainWindowLabel)) return std::nullopt;
  return kMainWindowLabel;
}

void restore_main_window_state(App& app, std::string_view label) {
  // People expect the window where they left it: only an explicit false
  // keeps the configured geometry.
  if (!config::read_bool_preference_or(app, "keepWindowState", true)) return;
  if (auto r = app.shell().restore_window_state(label); !r) {
    log::warn(kWindowLogTarget, fmt::format("window-state:restore-failed label={} error={}", label,
                                            r.error().text()));
  }
}

void handle_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  if (auto* facility = app.state<DeepLinkFacility>()) facility->handle_args(args);

  auto links = services::collect_deep_link_args(args);
  if (!links.empty()) {
    services::route_deep_links(app, std::move(links), "single-instance");
    return;
  }
  // Checked after the links, so an autostart launch that carries a link still gets it routed.
  if (std::any_of(args.begin(), args.end(), is_autostart_arg)) {
    log::info(kWindowLogTarget, fmt::format("single-instance:autostart-skip argc={}", args.size()));
    return;
  }
  schedule_main_window_activation(app, "single-instance-launch", true);
}

}  // namespace kestrune
