#pragma once
// BitTorrent file selection: whether the user is asked to choose a torrent's
// files (magnet selection policy, kept per task in bt_selection rows), the
// annotation of task lists with that decision, and applying a choice.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "aria2/model/task.h"

namespace kestrune {
class App;
}

namespace kestrune::tasks {

class TaskServiceState;

// Sets `selection_prompt` on selection-pending tasks (storing a row with the
// preference's policy for a task seen for the first time) and deletes the rows
// of tasks that completed or were removed. Tasks being deleted are left alone.
// A database or preferences failure fails the whole list.
[[nodiscard]] awaitable<Result<void>> apply_bt_selection_state(
    App& app, TaskServiceState& state, std::vector<aria2::Aria2Task>& tasks);

// Applies a choice of files ("select-file", the category directory when
// categories apply), resumes a paused task, saves the session, deletes the row
// and publishes `tasks:changed`. In automatic mode only a task whose row says
// "download-all" and is not deferred is touched. Holds the operation lock.
[[nodiscard]] awaitable<Result<void>> select_bt_files(App& app, TaskServiceState& state,
                                                      std::string gid,
                                                      std::vector<std::uint32_t> indices,
                                                      bool automatic);

// Postpones the choice: the row (if any) is marked deferred. Holds the operation lock.
[[nodiscard]] awaitable<Result<void>> defer_bt_selection(App& app, TaskServiceState& state,
                                                         std::string gid);

// The canonical form of a task directory when it resolves, else the text unchanged.
[[nodiscard]] std::string normalize_task_path(std::string_view path);

}  // namespace kestrune::tasks
