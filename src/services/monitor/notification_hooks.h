#pragma once
// Where the runtime services hand over to the desktop notifications: the
// download-started notice for tasks seen active, and the notice of a finished
// or failed task. The notification service owns both; these two functions are
// the only places that call it.

#include <string_view>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "aria2/model/task.h"

namespace kestrune {
class App;
}
namespace kestrune::config {
struct RuntimeConfig;
}
namespace kestrune::tasks {
class TaskServiceState;
}

namespace kestrune::monitor {

struct TaskMonitorView;

// The start notification of each task that still owes one.
awaitable<void> notify_download_started(App& app, tasks::TaskServiceState& tasks,
                                        std::vector<aria2::Aria2Task> active);

// The notification of one finished, failed or sharing task.
awaitable<void> notify_task_lifecycle(App& app, std::string_view tag, const TaskMonitorView& view,
                                      std::string_view gid, const config::RuntimeConfig& config);

// The notice that a paused media task waits for the user's choice of content
// ("notification.selection-title" / "notification.selection-body" with the
// task's name); its error is the caller's.
[[nodiscard]] awaitable<Result<void>> notify_selection_required(App& app,
                                                                const config::RuntimeConfig& config,
                                                                std::string_view task_name);

}  // namespace kestrune::monitor
