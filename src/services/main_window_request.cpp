/*
 * Hands a request for the main window to the activator among the app's managed states, or logs an
 * error and returns when none can be called.
 */
#include "services/main_window_request.h"

#include <fmt/format.h>

#include "app/log.h"

namespace kestrune::services {

void request_main_window(App& app, std::string_view source, bool activate) {
  auto* activator = app.state<MainWindowActivator>();
  if (activator == nullptr || !activator->schedule) {
    log::error("kestrune_lib::tray",
               fmt::format("window:request-failed source={} error=MainWindowActivator not managed",
                           source));
    return;
  }
  activator->schedule(app, source, activate);
}

}  // namespace kestrune::services
