/*
 * Renames a finished download's file on disk and in its history record, using a journal row to
 * bring the two back in step after an interruption. rename_completed_file runs the sequence: name
 * check, history lookup, engine check under the operation lock, then the rename itself. If the
 * engine still lists the task, a dry run comes first and the task is then removed. Dry run and
 * rename both start from reconcile_and_plan, because the database lock is released between them
 * and the earlier plan may no longer hold.
 */
#include "services/rename/completed_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/log.h"
#include "database/history.h"
#include "database/history_db.h"
#include "database/rename.h"
#include "services/config/files.h"
#include "services/download_options/browser_options.h"
#include "services/tasks/file_states.h"
#include "services/tasks/lists.h"
#include "services/tasks/snapshot.h"
#include "services/tasks/task_service.h"

namespace kestrune::rename {

using database::Connection;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "kestrune_lib::commands::database";

AppError invalid(std::string_view text) {
  return AppError::invalid_input(std::string(text));
}

// A name, never a path: no separator, not "." or "..", no reserved character.
Result<void> check_name(std::string_view name) {
  if (auto checked = downloads::sanitize_download_filename(name); !checked) return checked;
  // A NUL would cut the path short at the c_str() calls while the history kept the full name.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return fail(AppError::invalid_input(std::string(downloads::kFilenameRefused)));
  }
  return {};
}

// Everything the rename itself could refuse, tried without changing anything:
// the target must be free, the directory writable, and the journal row
// insertable (tried in a transaction that is rolled back).
Result<void> check_rename_possible(Connection& c, std::string_view gid, std::string_view name,
                                   const RenamePlan& plan) {
  struct stat st {};
  // lstat does not follow links, so even a dangling symlink counts as a taken name. EEXIST is also
  // what the real rename reports in that case.
  if (::lstat(plan.new_path.c_str(), &st) == 0) {
    return fail(AppError::io(config::os_error_text(EEXIST)));
  }
  // ENOENT is the wanted answer; anything else means the target could not be examined.
  if (errno != ENOENT) return fail(AppError::io(config::os_error_text(errno)));
  // Keeps the trailing slash, so "/a.txt" gives "/" and not an empty path.
  const std::string dir = plan.old_path.substr(0, plan.old_path.rfind('/') + 1);
  // Renaming an entry needs write and search permission on its directory. AT_EACCESS tests the
  // effective ids, which the rename itself runs under.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return fail(AppError::io(config::os_error_text(errno)));
  }
  auto tx = database::Transaction::begin(c);
  if (!tx) return fail(tx.error());
  const database::SqlValue row[] = {std::string(gid), plan.old_path, plan.new_path,
                                    std::string(name)};
  auto inserted = database::db_execute_params(c, database::kInsertFileRenameSql, row);
  // Rolled back before the result is looked at, so neither outcome leaves a row behind.
  tx->rollback();
  if (!inserted) return fail(inserted.error());
  return {};
}

// Reconciles the journal and plans the rename (steps shared by the check made
// before the engine is touched and by the rename itself).
Result<RenamePlan> reconcile_and_plan(Connection& c, std::string_view gid, std::string_view name) {
  // Goes first because an interrupted rename may have left the history on the old path, and the
  // plan is read from there.
  if (auto reconciled = database::reconcile_file_renames(c); !reconciled) {
    return fail(reconciled.error());
  }
  return plan_file_rename(c, gid, name);
}

// The database phase: journal row, atomic no-replace rename, history update.
Result<bool> rename_on_disk(Connection& c, std::string_view gid, std::string_view name) {
  auto plan = reconcile_and_plan(c, gid, name);
  if (!plan) return fail(plan.error());
  // False tells the caller that nothing moved, so it skips the log line and the monitor update.
  if (plan->unchanged) return false;
  const database::SqlValue row[] = {std::string(gid), plan->old_path, plan->new_path,
                                    std::string(name)};
  if (auto inserted = database::db_execute_params(c, database::kInsertFileRenameSql, row);
      !inserted) {
    return fail(inserted.error());
  }
  // RENAME_NOREPLACE makes the kernel refuse a target that appeared since the check; a plain
  // rename would overwrite it.
  if (::renameat2(AT_FDCWD, plan->old_path.c_str(), AT_FDCWD, plan->new_path.c_str(),
                  RENAME_NOREPLACE) != 0) {
    // Saved at once, since the database call below may change errno.
    const int err = errno;
    // The file did not move, so its row must go, or the next reconciliation would find a rename
    // that never happened.
    auto deleted = database::db_execute_text_param(c, database::kDeleteFileRenameSql, gid);
    if (!deleted) return fail(deleted.error());
    return fail(AppError::io(config::os_error_text(err)));
  }
  // Should this fail, the row stays and the next reconciliation finishes the update.
  if (auto applied = database::apply_file_rename_to_history(c, gid, plan->new_path, name);
      !applied) {
    return fail(applied.error());
  }
  return true;
}

}  // namespace

Result<RenamePlan> plan_file_rename(Connection& c, std::string_view gid, std::string_view name) {
  auto record = database::history_by_gid_query(c, gid);
  if (!record) return fail(record.error());
  // Two layers: the query can fail, or succeed and find no record.
  if (!*record) return fail(AppError::database(std::string(database::kQueryReturnedNoRows)));
  // A record without meta keeps this empty object and so ends as kSingleFileOnly below.
  json meta = json::object();
  if ((*record)->meta) {
    try {
      meta = json::parse(*(*record)->meta);
    } catch (const json::exception& e) {
      return fail(AppError::store(e.what()));
    }
  }
  const json* files = meta.is_object() && meta.contains("files") ? &meta["files"] : nullptr;
  if (files == nullptr || !files->is_array() || files->size() != 1) {
    return fail(invalid(kSingleFileOnly));
  }
  const json& file = (*files)[0];
  if (!file.is_object() || !file.contains("path") || !file["path"].is_string()) {
    return fail(invalid(kNoFilePath));
  }
  RenamePlan plan;
  plan.old_path = file["path"].get<std::string>();
  // Requiring a leading slash also guarantees that the rfind below finds one.
  if ((*record)->status != "complete" || !plan.old_path.starts_with('/')) {
    return fail(invalid(kRegularFilesOnly));
  }
  struct stat st {};
  // The link itself is examined, so a symlink is refused as not regular instead of being followed.
  if (::lstat(plan.old_path.c_str(), &st) != 0) {
    return fail(AppError::io(config::os_error_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return fail(invalid(kRegularFilesOnly));

  // For "/dl/a.txt" and "b.txt", slash is 3, the first four characters give "/dl/", and the new
  // path is "/dl/b.txt".
  const std::size_t slash = plan.old_path.rfind('/');
  plan.new_path = plan.old_path.substr(0, slash + 1) + std::string(name);
  if (plan.new_path == plan.old_path) {
    plan.unchanged = true;
    return plan;
  }
  if (config::utf8_error(plan.new_path)) return fail(invalid(kInvalidOutputPath));
  return plan;
}

awaitable<Result<void>> rename_completed_file(App& app, tasks::TaskServiceState& tasks,
                                              database::DatabaseState& db, std::string gid,
                                              std::string name) {
  // Command phase.
  if (auto checked = check_name(name); !checked) co_return fail(checked.error());
  // A download without a history record is turned away before the engine is asked anything.
  auto record = co_await database::get_history_record(db, gid);
  if (!record) co_return fail(record.error());
  if (!*record) co_return fail(AppError::conflict(std::string(kHistoryNotReady)));

  // Engine phase.
  auto operation = co_await tasks.operation_lock.lock();
  // The operation lock taken above is held until this coroutine returns, covering the engine
  // check, the removal and the rename.
  auto snapshot = co_await tasks::fetch_task_snapshot(tasks, true);
  if (!snapshot) co_return fail(snapshot.error());
  // Points into `snapshot`; null means the engine no longer lists the task, so dry run and removal
  // are skipped.
  const aria2::Aria2Task* live = nullptr;
  for (const auto& task : *snapshot) {
    if (task.gid == gid) {
      live = &task;
      break;
    }
  }
  // A complete task still flagged as a seeder is refused as well.
  if (live != nullptr && (live->status != "complete" || live->seeder == "true")) {
    co_return fail(AppError::conflict(std::string(kFinishTaskFirst)));
  }
  // With an empty name the new path would be the directory itself, "/dl/". An unfinished task has
  // already been answered by now, so that message takes precedence.
  if (name.empty()) co_return fail(invalid(kEnterFilename));
  if (live != nullptr) {
    // Removing the task is the one step that cannot be undone, so whatever
    // could still refuse the rename is tried first.
    {
      // The guard ends with this block, so the database is not locked during the engine call and
      // can be locked again below.
      auto guard = co_await database::database_lock(db);
      if (!guard) co_return fail(guard.error());
      auto checked = co_await guard->run([&gid, &name](Connection& c) -> Result<void> {
        auto plan = reconcile_and_plan(c, gid, name);
        if (!plan) return fail(plan.error());
        // An unchanged name passes, so the task is still removed from the engine.
        if (plan->unchanged) return {};
        return check_rename_possible(c, gid, name, *plan);
      });
      if (!checked) co_return fail(checked.error());
    }
    auto removed = co_await tasks::remove_download_result(tasks, gid);
    if (!removed) co_return fail(removed.error());
    tasks::mark_deletion_pending(tasks.policy, gid);
  }

  // Database phase.
  Result<bool> renamed = false;
  {
    auto guard = co_await database::database_lock(db);
    if (!guard) co_return fail(guard.error());
    renamed = co_await guard->run(
        [&gid, &name](Connection& c) -> Result<bool> { return rename_on_disk(c, gid, name); });
  }
  if (!renamed) co_return fail(renamed.error());
  if (*renamed) {
    log::info(kLogTarget, fmt::format("database:rename-file gid={}", gid));
    // The file monitor follows the file to its new name.
    auto moved = co_await database::get_history_record(db, gid);
    // File and history already agree here, so a failure from now on is at most logged and the
    // command still succeeds. The record is read again to carry the new path.
    if (moved && *moved) {
      auto retracked = co_await tasks::retrack_task_files(tasks, app.runtime(),
                                                          tasks::task_from_history_record(**moved));
      if (!retracked) {
        log::warn(kLogTarget, fmt::format("rename:file-monitor-update-failed gid={} error={}", gid,
                                          retracked.error().to_string()));
      }
    }
  }
  // Sent for an unchanged name too.
  tasks::publish_task_change(app.shell(), gid);
  co_return Result<void>{};
}

}  // namespace kestrune::rename
