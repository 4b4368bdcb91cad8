#pragma once
// The runtime services start: after every engine start (in its initializing
// phase) it starts a new task-service generation, refreshes the runtime
// configuration snapshot, makes sure the media runtime exists, pushes the
// user's engine options with the speed-limit rule, logs the engine's
// BitTorrent session state, and then replaces the runtime services
// (`replace_runtime_services`).

#include <functional>
#include <memory>
#include <optional>

#include "app/awaitable.h"
#include "app/error.h"
#include "app/sync.h"
#include "services/speed/schedule.h"

namespace kestrune {
class App;
}
namespace kestrune::tasks {
class TaskServiceState;
}

namespace kestrune::services {

inline constexpr std::string_view kRuntimeServicesLogTarget = "kestrune_lib::services";

// The local time the speed rule is judged at (the system clock in production).
using LocalClock = std::function<speed::LocalMoment()>;

// Errors: the Store errors of config.json and system.json, and the engine's
// error for aria2.changeGlobalOption. Everything else is logged and passed over.
[[nodiscard]] awaitable<Result<void>> runtime_services_start(App& app,
                                                             LocalClock now = speed::local_now);

// Stops the previous copies of the five runtime services and spawns new ones
// (statistics, speed scheduler, peer block-list service, task monitor, event
// listener), then restarts the local HTTP API when its port or remote-access
// setting changed.
awaitable<void> replace_runtime_services(App& app);

// Restarts the local HTTP API when its port or remote-access flag changed.
awaitable<void> restart_http_api_if_changed(App& app);

}  // namespace kestrune::services
