#pragma once
// Task snapshots: every task of the engine in one "system.multicall" of
// tellActive, tellWaiting and (when asked) tellStopped, read fresh each time.

#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "aria2/model/task.h"

namespace kestrune::tasks {

class TaskServiceState;

// "num" of the waiting and stopped lists: all of them.
inline constexpr std::int64_t kSnapshotAllTasks = 2147483647;

// Active, waiting, then stopped tasks, each gid once (its first record wins).
// Fails with Aria2 "Incomplete task snapshot" or "Invalid task snapshot: ...".
[[nodiscard]] awaitable<Result<std::vector<aria2::Aria2Task>>> fetch_raw_snapshot(
    TaskServiceState& state, bool include_stopped);

// The raw snapshot without hidden tasks, `selection_managed` set from the media set.
[[nodiscard]] awaitable<Result<std::vector<aria2::Aria2Task>>> fetch_task_snapshot(
    TaskServiceState& state, bool include_stopped);

// The tasks of the hidden set, stopped ones included; asks the engine only
// when the hidden set is not empty.
[[nodiscard]] awaitable<Result<std::vector<aria2::Aria2Task>>> snapshot_task(
    TaskServiceState& state);

}  // namespace kestrune::tasks
