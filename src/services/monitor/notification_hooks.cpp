#include "services/monitor/notification_hooks.h"

#include "services/monitor/view.h"

// g++ 12 pairs Asio's aligned coroutine-frame allocation with the frame's sized
// delete once both are inlined, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::monitor {

// The desktop notifications come with their own service; until it is wired
// here nothing is shown.
awaitable<void> notify_download_started(App&, tasks::TaskServiceState&,
                                        std::vector<aria2::Aria2Task>) {
  co_return;
}

awaitable<void> notify_task_lifecycle(App&, std::string_view, const TaskMonitorView&,
                                      std::string_view, const config::RuntimeConfig&) {
  co_return;
}

awaitable<Result<void>> notify_selection_required(App&, const config::RuntimeConfig&,
                                                  std::string_view) {
  co_return Result<void>{};
}

}  // namespace kestrune::monitor
