/*
 * Ends the seeding of finished P2P downloads, singly or in batches. For each gid the engine's
 * current status is checked and turned into a history record, the record is stored, and the task
 * is then marked as removed by the program and taken out of the engine. The batch runs these steps
 * one gid at a time and sorts the outcomes into succeeded and failed.
 */
#include "services/tasks/sharing.h"

#include <fmt/format.h>

#include "app/log.h"
#include "database/history.h"
#include "database/history_db.h"
#include "services/tasks/history_record.h"
#include "services/tasks/internal.h"
#include "services/tasks/task_service.h"
#include "services/tasks/view.h"

namespace kestrune::tasks {

bool is_sharing_task(const aria2::Aria2Task& task) {
  // A torrent still downloading is also "active"; the seeder text is what tells it apart.
  return (task.status == "active" || task.status == "paused") &&
         (task.bittorrent.has_value() || task.ed2k.has_value()) && task.seeder == "true";
}

awaitable<Result<void>> finish_sharing_task(TaskServiceState& state, database::DatabaseState& db,
                                            std::string gid,
                                            std::chrono::milliseconds removal_timeout) {
  auto task = co_await tell_status(state, gid);
  if (!task) co_return fail(task.error());
  if (!is_sharing_task(*task)) {
    co_return fail(AppError::aria2(fmt::format("GID {} is not a P2P sharing task", gid)));
  }
  log::info(kCommandsLogTarget, fmt::format("aria2:finish-sharing gid={}", gid));
  const auto view = monitor::monitor_task_view(*task);
  auto born = co_await database::get_task_birth(db, gid);
  if (!born) co_return fail(born.error());
  auto record =
      monitor::build_history_record(view, monitor::kTagP2pDownloadComplete, std::move(*born));
  // The history first: should the removal fail, the download is still on record.
  auto stored = co_await database::upsert_history_record(db, std::move(record));
  if (!stored) co_return fail(stored.error());
  // The engine reports a seeding task it removes as finished; that is the end
  // the user asked for, not a completion to announce again.
  mark_deletion_pending(state.policy, gid);
  auto removed = co_await remove_task_from_engine(state, gid, removal_timeout);
  // After a success the mark stays, for the engine's notice may come later. After a failure it
  // must go: the task lives on, and the selection code passes over marked gids.
  if (!removed) clear_deletion_pending(state.policy, gid);
  co_return removed;
}

awaitable<BatchTaskResult> batch_finish_sharing(TaskServiceState& state,
                                                database::DatabaseState& db,
                                                std::vector<std::string> gids) {
  BatchTaskResult result;
  for (auto& gid : gids) {
    // The gid is passed as a copy because the result lists need it afterwards. A failure does not
    // stop the loop: with three gids and the second failing, two succeed and one is reported.
    auto finished = co_await finish_sharing_task(state, db, gid);
    if (finished) {
      result.succeeded.push_back(std::move(gid));
      continue;
    }
    std::string message = finished.error().to_string();
    log::warn(kCommandsLogTarget,
              fmt::format("aria2:batch-operation-failed gid={} error={}", gid, message));
    result.failed.push_back({std::move(gid), std::move(message)});
  }
  log::info(kCommandsLogTarget, fmt::format("aria2:batch-finish-sharing finished={} failed={}",
                                            result.succeeded.size(), result.failed.size()));
  co_return result;
}

}  // namespace kestrune::tasks
