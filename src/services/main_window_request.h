#pragma once
// How the input queues bring the main window to the user. Rebuilding and
// activating the window is start-up's business (it registers the activator
// with the other managed states); the queues only ask for it here.

#include <functional>
#include <string_view>

#include "app/app.h"

namespace kestrune::services {

// Managed state: schedules the activation of window "main" and returns at once.
// `activate` false only makes sure the window exists.
struct MainWindowActivator {
  std::function<void(App&, std::string_view source, bool activate)> schedule;
};

// Asks the registered activator; without one the request is logged and dropped.
void request_main_window(App& app, std::string_view source, bool activate);

}  // namespace kestrune::services
