#pragma once
// The peer block-list service: spawned after every engine start, it
// reconciles at once and then once an hour until its stop signal is raised.
// The hourly run downloads only when auto-sync is on and the list is due; it
// always repeats the engine call, so an engine that lost the option gets it
// back within the hour.

#include <chrono>
#include <memory>

#include "app/awaitable.h"
#include "app/sync.h"
#include "services/bt_blocklist/update.h"

namespace kestrune {
class App;
}
namespace kestrune::tasks {
class TaskServiceState;
}

namespace kestrune::bt_blocklist {

inline constexpr std::string_view kBlocklistServiceLogTarget =
    "kestrune_lib::services::bt_blocklist";
inline constexpr std::chrono::seconds kBlocklistServicePeriod{3600};

struct BlocklistServiceOptions {
  std::chrono::steady_clock::duration period = kBlocklistServicePeriod;
  BlocklistUpdateOptions update;
};

// Runs until `stop` is raised or its sender is gone. Looks the update state
// up in `app` (BtPeerBlocklistUpdateState, registered by setup).
awaitable<void> bt_peer_blocklist_service(App& app, std::shared_ptr<tasks::TaskServiceState> tasks,
                                          StopReceiver stop, BlocklistServiceOptions options = {});

// Spawns the service as a task of its own and returns the sending side of its
// stop signal, which the runtime services start keeps in BlocklistServiceSlot.
[[nodiscard]] StopSender spawn_bt_peer_blocklist_service(
    App& app, std::shared_ptr<tasks::TaskServiceState> tasks, BlocklistServiceOptions options = {});

}  // namespace kestrune::bt_blocklist
