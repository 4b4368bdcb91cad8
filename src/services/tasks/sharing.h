#pragma once
// Finishing P2P sharing: a BitTorrent or ED2K task that has finished
// downloading and still seeds is recorded in the download history as a
// completed P2P download and then removed from the engine. Its files stay on
// disk; no event is emitted. Does not take the operation lock.
//
//   auto done = co_await tasks::finish_sharing_task(state, db, gid);

#include <chrono>
#include <string>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "aria2/model/task.h"
#include "services/tasks/deletion.h"

namespace kestrune::database {
class DatabaseState;
}

namespace kestrune::tasks {

class TaskServiceState;

// Status "active" or "paused", BitTorrent or ED2K details, and seeder "true".
[[nodiscard]] bool is_sharing_task(const aria2::Aria2Task& task);

// Refuses a task that is not sharing (Aria2 "GID {} is not a P2P sharing
// task"); otherwise writes its history row, then removes it from the engine.
// A failed removal leaves the row written and the task sharing; running it
// again upserts the same row and retries.
[[nodiscard]] awaitable<Result<void>> finish_sharing_task(
    TaskServiceState& state, database::DatabaseState& db, std::string gid,
    std::chrono::milliseconds removal_timeout = kEngineRemovalTimeout);

// finish_sharing_task for each gid in turn; logs
// "aria2:batch-finish-sharing finished={} failed={}" at the end.
[[nodiscard]] awaitable<BatchTaskResult> batch_finish_sharing(TaskServiceState& state,
                                                              database::DatabaseState& db,
                                                              std::vector<std::string> gids);

}  // namespace kestrune::tasks
