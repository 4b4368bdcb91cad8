/*
 * Brings the tray up from a coroutine: it wires the tray's events to the menu handlers, publishes
 * the item on a blocking worker and stores the resulting handle for later refreshes. A failure
 * ends in a log line and a visible main window instead of an error to the caller.
 */
#include "tray/start.h"

#include <fmt/format.h>

#include "app/log.h"
#include "app/runtime.h"
#include "services/main_window_request.h"
#include "tray/icon.h"
#include "tray/linux/status_notifier.h"
#include "tray/menu.h"

namespace kestrune::tray {

awaitable<void> linux_tray_start(App& app, TrayMenuState cells, TrayOptions options) {
  if (!options.enabled) {
    log::debug(kTrayTarget, "tray: left out by the options");
    co_return;
  }
  // These callbacks hold app by reference and run for as long as the item does, so app must
  // outlive the tray service.
  TrayEvents events{
      [&app](std::string_view id) { tray_menu_event(app, id); },
      [&app] { tray_activate(app); },
      [&app](std::string_view reason) { tray_watcher_offline(app, reason); },
  };
  StatusNotifierOptions bus{options.bus_address, options.call_timeout_ms};
  // Connecting and registering block on D-Bus round trips.
  auto title = cells.title;
  // Named locals only: g++ 12 destroys temporaries inside a co_await expression twice.
  auto publish = [title, events = std::move(events), bus = std::move(bus)]() mutable {
    return start_status_notifier_item(title, tray_icon_image(), std::move(events), std::move(bus));
  };
  auto publishing = app.runtime().run_blocking(std::move(publish));
  auto started = co_await std::move(publishing);
  if (!started) {
    log::error(kTrayTarget, fmt::format("tray:registration-failed error={}", started.error()));
    services::request_main_window(app, "tray-unavailable", true);
    co_return;
  }
  // Locked after the last co_await, so the mutex is not held across a suspension.
  std::lock_guard lk(cells.service->mutex);
  cells.service->handle = std::move(*started);
}

}  // namespace kestrune::tray
