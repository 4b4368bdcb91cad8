#pragma once
// Task lists for the front end, and a download history record seen as a task.

#include <cstdint>
#include <string>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "aria2/model/task.h"
#include "database/history.h"

namespace kestrune {
class App;
}

namespace kestrune::tasks {

class TaskServiceState;

// The list length asked of the engine for "waiting" and stopped lists by default.
inline constexpr std::uint64_t kDefaultTaskListLimit = 1000;

// A history record as a task: gid, status, dir and the files listed in its
// meta ("path" and "selected" of each); everything else at its default.
[[nodiscard]] aria2::Aria2Task task_from_history_record(const database::HistoryRecord& record);

// "waiting": the first `limit` waiting tasks; "active": the snapshot without
// stopped tasks; "all": the whole snapshot; anything else: the first `limit`
// stopped tasks. Annotated with the BitTorrent selection state, hidden tasks
// left out. Any failure fails the whole list.
[[nodiscard]] awaitable<Result<std::vector<aria2::Aria2Task>>> fetch_task_list(
    App& app, TaskServiceState& state, std::string type, std::uint64_t limit);

}  // namespace kestrune::tasks
