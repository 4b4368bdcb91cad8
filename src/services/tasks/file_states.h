#pragma once
// Task file states: which finished or seeding tasks still have their files on
// disk. The refresh pass fills the file monitor (src/services/tasks/files.h),
// scans the tracked files when something may have changed and keeps the
// directory watches up to date.
//
//   auto states = co_await tasks::probe_file_state(state, runtime, tasks, /*force=*/false);
//   app.emit("task-files:changed", tasks::file_state_map_json(*states));

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "aria2/model/task.h"
#include "services/tasks/files.h"

namespace kestrune {
class App;
}

namespace kestrune::tasks {

class TaskServiceState;

// gid -> state of every tracked task.
using FileStateMap = std::map<std::string, TaskFileState>;

inline constexpr std::size_t kMaxFileStateGids = 1000;
// Without force a pass scans at least this often.
inline constexpr std::chrono::seconds kFileScanInterval{30};
// Entries not seen for this long (and not in the last forced request) expire.
inline constexpr std::chrono::seconds kFileEntryExpiry{300};

// The tracked paths of a task: its distinct absolute selected file paths, in path order.
[[nodiscard]] std::vector<std::string> tracked_paths(const aria2::Aria2Task& task);

// One file: available when it opens for reading (without blocking, so a FIFO
// or a device never holds the pass) and is a regular file; missing when it
// does not exist; inaccessible otherwise.
[[nodiscard]] TaskFileState probe_path(const std::string& path);

// One refresh pass over a monitor whose mutex the caller holds. Blocking.
[[nodiscard]] FileStateMap task_files_watcher(FileMonitor& monitor,
                                              const std::vector<aria2::Aria2Task>& tasks,
                                              bool force,
                                              std::chrono::steady_clock::time_point now);
[[nodiscard]] FileStateMap task_files_watcher(FileMonitor& monitor,
                                              const std::vector<aria2::Aria2Task>& tasks,
                                              bool force);

// The refresh pass on the blocking pool, holding the monitor's mutex.
[[nodiscard]] awaitable<Result<FileStateMap>> probe_file_state(TaskServiceState& state,
                                                               Runtime& runtime,
                                                               std::vector<aria2::Aria2Task> tasks,
                                                               bool force);

// After the program moved a task's files (a rename): the monitor tracks the
// task's current paths and rescans it, so the next pass does not report the
// old names missing. A task the monitor does not track is left alone.
[[nodiscard]] awaitable<Result<void>> retrack_task_files(TaskServiceState& state, Runtime& runtime,
                                                         aria2::Aria2Task task);

// The states of the requested tasks (live ones, else from the history), after
// a forced refresh; the map holds every tracked task.
[[nodiscard]] awaitable<Result<FileStateMap>> task_file_states(App& app, TaskServiceState& state,
                                                               std::vector<std::string> gids);

// {"gid":"state",...}
[[nodiscard]] std::string serialize_task_file_state(const FileStateMap& states);

}  // namespace kestrune::tasks
