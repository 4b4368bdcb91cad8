#pragma once
// The task monitor: every 2 s (from the end of the previous tick) one snapshot
// of the engine's tasks, from which it applies the automatic "download-all"
// BitTorrent selection, follows the tasks' files on disk (pausing sharing
// tasks whose files vanished), announces ED2K downloads that start sharing,
// hands active tasks to the start notification, and requests the power-off
// after the last download when the user asked for it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/awaitable.h"
#include "app/sync.h"
#include "aria2/model/task.h"
#include "services/tasks/view.h"

namespace kestrune {
class App;
}
namespace kestrune::tasks {
class TaskServiceState;
}

namespace kestrune::monitor {

inline constexpr std::chrono::seconds kTaskMonitorPeriod{2};

struct Ed2kSharingState {
  std::set<std::string> announced;
  std::set<std::string> suppressed;
  bool initialised = false;
};

// "ed2k:{gid}", then "ed2k:{hash}" when the task has a non-empty ED2K hash.
[[nodiscard]] std::vector<std::string> ed2k_identity_keys(const aria2::Aria2Task& task);
// The first call fills the suppressed baseline; later calls return the views
// of ED2K tasks that newly started sharing.
[[nodiscard]] std::vector<TaskMonitorView> initial_ed2k_sharing_scan(
    Ed2kSharingState& state, const std::vector<aria2::Aria2Task>& tasks);
// The file indexes to select (only the selected ones with `only_selected`);
// indexes that do not parse as unsigned 32-bit numbers are skipped.
[[nodiscard]] std::vector<std::uint32_t> auto_selection_file_indexes(
    const std::vector<aria2::Aria2File>& files, bool only_selected);

// What decides the power-off request, kept between ticks.
struct PowerOffTracker {
  bool downloads_seen = false;
  bool shutdown_requested = false;
  // A download completed since the last request (failures alone do not count).
  bool completion_seen = false;
  std::uint64_t last_completion_count = 0;
};

// Whether this tick requests the power-off. `running` counts active tasks that
// are not sharing, `waiting` the queued tasks that can still finish (not the
// paused or hidden ones). A request needs a completion since the previous
// request; `wanted` is `shutdownWhenComplete`.
[[nodiscard]] bool decide_power_off(PowerOffTracker& tracker, std::uint64_t completion_count,
                                    std::size_t running, std::size_t waiting, bool wanted);

[[nodiscard]] StopSender spawn_task_monitor(App& app,
                                            std::shared_ptr<tasks::TaskServiceState> tasks);
awaitable<void> task_monitor(App& app, std::shared_ptr<tasks::TaskServiceState> tasks,
                             StopReceiver stop);

}  // namespace kestrune::monitor
