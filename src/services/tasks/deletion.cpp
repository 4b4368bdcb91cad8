/*
 * Deletes tasks from the engine, the database and, when a mode is given, the disk. The single and
 * batch entry points take the operation lock, read the engine's list and the history into one
 * view, and pass that view to the per-task routine. This routine works out which files and
 * directories other tasks still need and refuses unsuitable paths before it changes anything. It
 * then removes the task from the engine, deletes the files, and clears the database rows last, so
 * a failure on disk leaves the rows in place. The path checks near the top are lexical first and
 * consult the file system only for symbolic links and file types.
 */
#include "services/tasks/deletion.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "app/app.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/sync.h"
#include "database/history.h"
#include "database/history_db.h"
#include "database/selection.h"
#include "services/download_options/categories.h"
#include "services/download_options/preferences.h"
#include "services/tasks/history_record.h"
#include "services/tasks/internal.h"
#include "services/tasks/lists.h"
#include "services/tasks/selection.h"
#include "services/tasks/snapshot.h"
#include "services/tasks/task_service.h"
#include "services/tasks/view.h"

namespace kestrune::tasks {

namespace stdfs = std::filesystem;
using aria2::Aria2Task;
using nlohmann::json;

namespace {

// Pause between two looks at the engine's list. With the default timeout of 5000 ms this allows at
// most about 100 rounds.
constexpr std::chrono::milliseconds kRemovalPoll{50};

std::string errno_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Compares whole path components, so "/d/a..b" passes and "/d/../b" does not.
bool has_dot_dot(const stdfs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const stdfs::path& c) { return c == ".."; });
}

bool is_absolute_text(const std::string& path) {
  return !path.empty() && path.front() == '/';
}

// The task's own files: absolute, non-empty, each once (selected or not).
std::vector<std::string> task_file_paths(const Aria2Task& task) {
  // The set answers whether a path was seen, the vector keeps the order of first appearance. Paths
  // are compared as raw text, so "/d/a" and "/d//a" both stay; once the first is deleted, the
  // second is found missing, which delete_task_files accepts.
  std::vector<std::string> files;
  std::set<std::string> seen;
  for (const auto& file : task.files) {
    if (!is_absolute_text(file.path)) continue;
    if (seen.insert(file.path).second) files.push_back(file.path);
  }
  return files;
}

// The path lexically cleaned ("//" and "." dropped, no trailing "/").
stdfs::path lexical(const std::string& text) {
  // Normalising also folds "..": "/d/t/../x" becomes "/d/x". Callers that must refuse ".."
  // therefore test the original text with has_dot_dot, not this result.
  stdfs::path path = stdfs::path(text).lexically_normal();
  // "/d/t/" normalises to a path with an empty file name, and its parent is "/d/t". The root "/"
  // has no relative part and is left as it is.
  if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
  return path;
}

// The final transaction: the three rows of the gid, all or none.
Result<void> delete_task_rows(database::Connection& c, const std::string& gid) {
  // A deferred transaction takes no database lock until its first statement runs.
  auto begun = database::db_execute_no_params(c, "BEGIN DEFERRED");
  if (!begun) return fail(begun.error());
  for (const char* sql :
       {"DELETE FROM download_history WHERE gid = ?1", "DELETE FROM task_birth WHERE gid = ?1",
        "DELETE FROM bt_selection WHERE gid = ?1"}) {
    auto done = database::db_execute_text_param(c, sql, gid);
    // The rollback's own result is dropped so that the caller sees the error that caused it.
    if (!done) {
      (void)database::db_execute_no_params(c, "ROLLBACK");
      return fail(done.error());
    }
  }
  auto committed = database::db_execute_no_params(c, "COMMIT");
  // A failed commit can leave the transaction open, and the connection could not begin another one
  // until it is rolled back.
  if (!committed) {
    (void)database::db_execute_no_params(c, "ROLLBACK");
    return fail(committed.error());
  }
  return {};
}

// Picks out the RPC failures with code 1, which the removal loop takes as "not yet": it waits and
// looks again. Other errors from removing a result end the deletion.
bool is_removal_pending_error(const AppError& error) {
  const auto* rpc = error.rpc_payload();
  return error.kind() == AppError::Kind::Rpc && rpc != nullptr && rpc->code == 1;
}

}  // namespace

Result<void> check_batch_size(std::size_t count) {
  // The limit itself is accepted: 1000 IDs pass, 1001 are refused.
  if (count > kMaxBatchTasks) return fail(AppError::invalid_input("Too many task IDs"));
  return {};
}

json batch_task_result_json(const BatchTaskResult& result) {
  // Starts as an array, so a batch without failures yields [] and not null.
  json failed = json::array();
  for (const auto& item : result.failed) {
    failed.push_back(json{{"gid", item.gid}, {"message", item.message}});
  }
  return json{{"succeeded", result.succeeded}, {"failed", std::move(failed)}};
}

Result<PathSet> protected_download_directories(App& app) {
  auto prefs = downloads::load_download_preferences(app);
  if (!prefs) return fail(prefs.error());
  PathSet dirs;
  dirs.insert(normalize_task_path(prefs->dir));
  for (const auto& category : prefs->file_categories) {
    // One category whose directory does not validate fails the whole call. Returning a partial set
    // would leave that category's directory unprotected in the deletions that use it.
    auto dir = downloads::validate_category_directory(category, prefs->dir);
    if (!dir) return fail(dir.error());
    dirs.insert(normalize_task_path(*dir));
  }
  return dirs;
}

// ---------------------------------------------------------------------------
// Path rules

Result<void> check_files_below_root(const std::vector<std::string>& files,
                                    const PathSet& shared_files, const std::string& root) {
  // An unusable root is not an error by itself: it matters once a file that is not shared has to
  // be checked, so an empty or fully shared list passes with any root.
  const bool root_usable = is_absolute_text(root) && !has_dot_dot(stdfs::path(root));
  const stdfs::path base = lexical(root);
  for (const auto& file : files) {
    if (shared_files.contains(normalize_task_path(file))) continue;
    const stdfs::path path = lexical(file);
    // With base "/d/t", the file "/d/t/a/x" gives "a/x" and is accepted, "/d/t" itself gives "."
    // and "/d/x" gives "../x", both refused. An empty result means that no relative path exists,
    // as between an absolute and a relative path. The emptiness test must come before the first
    // component is read.
    const stdfs::path below = path.lexically_relative(base);
    if (!root_usable || has_dot_dot(stdfs::path(file)) || below.empty() || below == "." ||
        *below.begin() == "..") {
      return fail(AppError::invalid_input(
          fmt::format("Refusing to delete {}: it is not inside the task directory {}", file,
                      root.empty() ? std::string("(none)") : root)));
    }
    // Every directory between the root and the file must be a real directory.
    stdfs::path at = base;
    // The last component is the file itself and is left out of the walk. For "a/b/x" below "/d/t"
    // the directories looked at are "/d/t/a" and "/d/t/a/b"; the root itself is not examined.
    auto last = std::prev(below.end());
    for (auto it = below.begin(); it != last; ++it) {
      at /= *it;
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) break;  // missing on the way: nothing to delete
      if (S_ISLNK(st.st_mode)) {
        return fail(AppError::invalid_input(
            fmt::format("Refusing to delete {}: {} is a symbolic link", file, at.string())));
      }
      // Something other than a directory stands in the way, so no file can exist below it and the
      // walk can stop.
      if (!S_ISDIR(st.st_mode)) break;
    }
  }
  return {};
}

Result<void> check_task_root_deletable(const std::string& root, const PathSet& protected_dirs,
                                       const std::optional<std::string>& home) {
  auto refuse = [&root](std::string_view why) {
    return fail(AppError::invalid_input(
        fmt::format("Refusing to delete the files of a task whose directory {} is {}", root, why)));
  };
  // Both sides of the comparisons below go through the same two cleaning steps, so that spelling
  // differences such as a trailing slash do not hide a match.
  const stdfs::path base = lexical(normalize_task_path(root));
  if (!base.has_relative_path()) return refuse("the file-system root");
  // Only equality is refused here: a task directory below the home directory is fine.
  if (home && !home->empty() && base == lexical(normalize_task_path(*home))) {
    return refuse("the home directory");
  }
  for (const auto& dir : protected_dirs) {
    // With root "/data" and protected "/data/dl" the result is "dl", so the root lies above it and
    // is refused. Root "/data/dl" gives "." and root "/data/dl/t1" gives "..", and both are
    // allowed.
    const stdfs::path below = lexical(dir).lexically_relative(base);
    if (!below.empty() && below != "." && *below.begin() != "..") {
      return refuse(fmt::format("above the download directory {}", dir));
    }
  }
  return {};
}

Result<void> check_history_row_paths(const database::HistoryRecord& row) {
  // A row without a directory is treated like one with an empty directory. That is accepted as
  // long as the row lists no files; with files, the empty root makes check_files_below_root refuse
  // them.
  const std::string dir = row.dir.value_or(std::string());
  if (auto usable = check_path_text(dir); !usable) return usable;
  if (!dir.empty() && (!is_absolute_text(dir) || has_dot_dot(stdfs::path(dir)))) {
    return fail(AppError::invalid_input(fmt::format(
        "History record {}: directory {} must be absolute without \"..\"", row.gid, dir)));
  }
  std::vector<std::string> files;
  for (const auto& file : task_from_history_record(row).files) {
    if (auto usable = check_path_text(file.path); !usable) return usable;
    if (!file.path.empty()) files.push_back(file.path);
  }
  if (files.empty()) return {};
  // No shared files are passed, so no listed file escapes the check.
  auto inside = check_files_below_root(files, {}, dir);
  if (!inside) {
    return fail(AppError::invalid_input(
        fmt::format("History record {}: {}", row.gid, inside.error().text())));
  }
  return {};
}

// Climbs from the path towards the root and collects directories on the way, deepest first:
// "/d/t/a/b" with root "/d/t" gives "/d/t/a/b" and then "/d/t/a". Nothing is removed here. An
// empty result is not an error, it means that there is nothing to remove.
Result<std::vector<std::string>> resolve_removable_path(const std::string& path,
                                                        const std::string& root,
                                                        const PathSet& kept_dirs) {
  std::vector<std::string> out;
  if (!is_absolute_text(root) || !is_absolute_text(path) || has_dot_dot(stdfs::path(root)) ||
      has_dot_dot(stdfs::path(path))) {
    return out;
  }
  const stdfs::path normalized_root(normalize_task_path(root));
  stdfs::path current(path);
  for (;;) {
    // Tested before the directory is added, which is what keeps the task's own directory out of
    // the result.
    if (stdfs::path(normalize_task_path(current.string())) == normalized_root) return out;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // A missing directory does not stop the climb, because its parents may still exist and be
      // empty. It is listed as well, and the later rmdir ignores that it is gone.
      if (errno != ENOENT) return fail(AppError::io(errno_text(errno)));
    } else if (!S_ISDIR(st.st_mode)) {
      // lstat reports a link as a link, so this also catches a link to a directory. What was
      // collected so far is thrown away too, since it was reached through this entry.
      return std::vector<std::string>{};
    }
    // A kept directory is skipped but the climb goes on above it.
    if (!kept_dirs.contains(normalize_task_path(current.string()))) {
      out.push_back(current.string());
    }
    // The climb reached "/" without meeting the root, so the path was not below it and the
    // collected directories do not belong to the task.
    if (!current.has_relative_path()) return std::vector<std::string>{};
    stdfs::path parent = current.parent_path();
    if (parent == current) return std::vector<std::string>{};
    current = std::move(parent);
  }
}

// Works in three passes: check the paths and collect the parent directories, delete the files,
// then remove the directories that became empty. An error in the first pass returns before any
// file is touched. In the file pass an error is remembered and the remaining files are still
// tried.
Result<void> delete_task_files(const std::vector<std::string>& files, const PathSet& shared_files,
                               const std::string& root, const PathSet& kept_dirs,
                               FileDeletionMode mode) {
  auto inside = check_files_below_root(files, shared_files, root);
  if (!inside) return inside;

  std::set<std::string> candidate_set;
  for (const auto& file : files) {
    const stdfs::path parent = stdfs::path(file).parent_path();
    if (parent.empty()) continue;
    auto dirs = resolve_removable_path(parent.string(), root, kept_dirs);
    if (!dirs) return fail(dirs.error());
    candidate_set.insert(dirs->begin(), dirs->end());
  }
  // The set merges parents that several files have in common, so each directory is tried once.
  std::vector<std::string> candidates(candidate_set.begin(), candidate_set.end());
  auto depth = [](const std::string& p) {
    const stdfs::path path(p);
    return std::distance(path.begin(), path.end());
  };
  // Deepest first, because rmdir works only on empty directories: "/d/t/a/b" has 5 components
  // counting "/" and must go before "/d/t/a", which has 4.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });

  std::optional<AppError> first_error;
  auto remember = [&](AppError error) {
    if (!first_error) first_error = std::move(error);
  };

  for (const auto& file : files) {
    // Another task still lists this file. It stays, and its presence then keeps its directory from
    // being removed.
    if (shared_files.contains(normalize_task_path(file))) continue;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      // A file that is already gone counts as deleted, so repeating a deletion that stopped
      // halfway does not fail on the files it had finished.
      if (errno != ENOENT) remember(AppError::io(errno_text(errno)));
      continue;
    }
    // A listed path that turns out to be a directory is reported and left in place, as its
    // contents were not part of the checked list.
    if (S_ISDIR(st.st_mode)) {
      remember(AppError::invalid_input("Task content must refer to individual files"));
      continue;
    }
    auto deleted = fsops::delete_path_by_mode(file, mode);
    if (!deleted) remember(deleted.error());
  }

  for (const auto& dir : candidates) {
    // The disk may have changed since the candidates were collected, so the climb is repeated just
    // before the removal. The directory is removed only if it still comes first in the result,
    // which means that neither it nor a parent below the root has become a link or a file.
    auto again = resolve_removable_path(dir, root, kept_dirs);
    if (!again) return fail(again.error());
    if (again->empty() || stdfs::path(again->front()) != stdfs::path(dir)) continue;
    if (::rmdir(dir.c_str()) != 0) {
      const int error = errno;
      // A directory that still holds something is the normal case for shared or foreign files and
      // is left silently. The system may report it as either ENOTEMPTY or EEXIST.
      if (error != ENOENT && error != ENOTEMPTY && error != EEXIST) {
        remember(AppError::io(
            fmt::format("Failed to remove empty directory {}: {}", dir, errno_text(error))));
      }
    }
  }
  if (first_error) return fail(std::move(*first_error));
  return {};
}

// ---------------------------------------------------------------------------
// Engine removal

namespace {

// What a snapshot taken under the operation lock showed of a task: its
// status, or nothing when the engine did not list it.
struct Sighting {
  std::optional<std::string> status;
};

// The removal loop; `seen` stands in for its first snapshot fetch.
awaitable<Result<void>> remove_from_engine(TaskServiceState& state, std::string gid,
                                           std::chrono::milliseconds timeout,
                                           std::optional<Sighting> seen) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool force_sent = false;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::optional<std::string> found;
    // The caller's sighting serves the first round only. After the reset, later rounds fetch a new
    // snapshot, otherwise the loop would keep acting on the old status.
    if (seen) {
      found = std::move(seen->status);
      seen.reset();
    } else {
      auto snapshot = co_await fetch_task_snapshot(state, true);
      if (!snapshot) co_return fail(snapshot.error());
      auto it = std::find_if(snapshot->begin(), snapshot->end(),
                             [&](const Aria2Task& task) { return task.gid == gid; });
      if (it != snapshot->end()) found = it->status;
    }
    if (!found) co_return Result<void>{};
    const std::string status = std::move(*found);
    if (status == "complete" || status == "error" || status == "removed") {
      auto removed = co_await remove_download_result(state, gid);
      if (removed) co_return Result<void>{};
      if (!is_removal_pending_error(removed.error())) co_return fail(removed.error());
    } else if (!force_sent) {
      auto forced = co_await force_remove(state, gid);
      if (!forced) co_return fail(forced.error());
      force_sent = true;
    }
    // Gives up now if the next wait would end after the deadline, as no further look would follow
    // it.
    if (std::chrono::steady_clock::now() + kRemovalPoll > deadline) break;
    co_await sleep_for(kRemovalPoll);
  }
  co_return fail(AppError::aria2(fmt::format("Task {} did not finish removal", gid)));
}

}  // namespace

awaitable<Result<void>> remove_task_from_engine(TaskServiceState& state, std::string gid,
                                                std::chrono::milliseconds timeout) {
  co_return co_await remove_from_engine(state, std::move(gid), timeout, std::nullopt);
}

// ---------------------------------------------------------------------------
// The deletion

namespace {

// What a deletion decides from: the engine's tasks (stopped ones included,
// hidden ones left out) and every history row, read under the operation lock.
// A batch reads it once and keeps it up to date itself: a task it deleted is
// dropped from both lists, as it is from the engine and the database.
struct DeletionView {
  std::vector<Aria2Task> snapshot;
  std::vector<database::HistoryRecord> history;

  // Lets a later item of a batch treat the task as gone. If A and B both list "/d/x", deleting A
  // keeps the file because B lists it; once A is forgotten, deleting B finds no other owner and
  // removes it.
  void forget(const std::string& gid) {
    std::erase_if(snapshot, [&](const Aria2Task& task) { return task.gid == gid; });
    std::erase_if(history, [&](const database::HistoryRecord& row) { return row.gid == gid; });
  }
};

// Call it with the operation lock held. Either read failing fails the whole view, because a
// missing half would hide files that other tasks still need.
awaitable<Result<DeletionView>> read_deletion_view(App& app, TaskServiceState& state) {
  auto snapshot = co_await fetch_task_snapshot(state, true);
  if (!snapshot) co_return fail(snapshot.error());
  auto db = database_of(app);
  if (!db) co_return fail(db.error());
  auto history = co_await database::list_history_records(**db, std::nullopt);
  if (!history) co_return fail(history.error());
  co_return DeletionView{std::move(*snapshot), std::move(*history)};
}

// One deletion, with the operation lock held by the caller.
awaitable<Result<void>> delete_with_view(App& app, TaskServiceState& state,
                                         const DeletionView& view, const PathSet& protected_dirs,
                                         std::string gid, std::optional<FileDeletionMode> mode,
                                         std::chrono::milliseconds removal_timeout) {
  const std::vector<Aria2Task>& snapshot = view.snapshot;
  const std::vector<database::HistoryRecord>& history = view.history;
  auto db = database_of(app);
  if (!db) co_return fail(db.error());

  // The engine's entry takes precedence over the history row. If the gid is in neither, the file
  // list is empty, nothing on disk is touched, and the remaining steps still clear what the
  // database holds for it.
  std::optional<Aria2Task> record;
  bool from_engine = false;
  bool has_history_row = false;
  for (const auto& task : snapshot) {
    if (task.gid == gid) {
      record = task;
      from_engine = true;
      break;
    }
  }
  for (const auto& row : history) {
    if (row.gid != gid) continue;
    has_history_row = true;
    if (!record) record = task_from_history_record(row);
    break;
  }
  const std::vector<std::string> files =
      record ? task_file_paths(*record) : std::vector<std::string>{};
  const std::string root = record ? record->dir : std::string();

  // Kept directories and shared files: whatever the other tasks still need.
  PathSet kept;
  std::vector<std::string> shared_paths;
  // Ancestors already walked: their own ancestors are in `kept` too.
  std::unordered_set<std::string> walked;
  // Marks every ancestor directory of another task's files as kept. For "/d/t/a/x" these are
  // "/d/t/a", "/d/t", "/d" and "/". A second file in "/d/t/a" stops at the first step, which keeps
  // the cost low for tasks with many files in one directory.
  auto add_files_of = [&](const Aria2Task& other) {
    for (const auto& file : other.files) {
      if (!is_absolute_text(file.path)) continue;
      shared_paths.push_back(file.path);
      stdfs::path at = stdfs::path(file.path).parent_path();
      for (;;) {
        if (!walked.insert(at.string()).second) break;
        kept.insert(normalize_task_path(at.string()));
        if (!at.has_relative_path()) break;
        at = at.parent_path();
      }
    }
  };
  for (const auto& task : snapshot) {
    if (task.gid != gid) kept.insert(normalize_task_path(task.dir));
  }
  for (const auto& row : history) {
    if (row.gid != gid && row.dir) kept.insert(normalize_task_path(*row.dir));
  }
  kept.insert(protected_dirs.begin(), protected_dirs.end());
  for (const auto& task : snapshot) {
    if (task.gid != gid) add_files_of(task);
  }
  for (const auto& row : history) {
    if (row.gid != gid) add_files_of(task_from_history_record(row));
  }

  PathSet shared;
  // Without a mode no file is deleted, so the path rules do not apply and a task with unacceptable
  // paths can still be removed from the lists.
  if (mode) {
    for (const auto& path : shared_paths) shared.insert(normalize_task_path(path));
    // Refuse before anything changes: the file list may come from a history
    // row that was stored unchecked.
    auto inside = check_files_below_root(files, shared, root);
    if (!inside) co_return fail(inside.error());
    // With no files there is nothing to delete under the root, so an unsuitable root does not
    // block the removal.
    if (!files.empty()) {
      std::optional<std::string> home;
      if (auto dir = home_dir(process_env())) home = dir->string();
      auto usable = check_task_root_deletable(root, protected_dirs, home);
      if (!usable) co_return fail(usable.error());
    }
  }

  // The engine is about to forget the task while its files are still on disk. Storing a row first
  // means that, if a later step fails, the task can still be found in the history and deleted
  // again. On success the final transaction removes this row with the others.
  if (mode && !has_history_row && from_engine) {
    const auto view = monitor::monitor_task_view(*record);
    auto birth = co_await database::get_task_birth(**db, gid);
    if (!birth) co_return fail(birth.error());
    auto row = monitor::build_history_record(view, monitor::kTagError, std::move(*birth));
    row.status = "removed";
    auto stored = co_await database::upsert_history_record(**db, std::move(row));
    if (!stored) co_return fail(stored.error());
  }

  // The outer optional must hold a value even for a task that the engine did not list: an empty
  // status inside it says "not there" and ends the loop at once, whereas an empty outer optional
  // would cause another fetch.
  std::optional<Sighting> seen(std::in_place);
  if (from_engine) seen->status = record->status;
  auto removed = co_await remove_from_engine(state, gid, removal_timeout, std::move(seen));
  if (!removed) co_return fail(removed.error());
  mark_deletion_pending(state.policy, gid);
  auto unselected = co_await database::delete_bt_selection(**db, gid);
  if (!unselected) co_return fail(unselected.error());

  if (mode) {
    const FileDeletionMode chosen = *mode;
    // The captured references point to locals of this coroutine, which stay alive in its frame
    // while it is suspended at the co_await below.
    auto work = [&files, &shared, &root, &kept, chosen]() -> Result<void> {
      return delete_task_files(files, shared, root, kept, chosen);
    };
    auto deleted = co_await database::run_blocking_task(app.runtime(), work, &AppError::io);
    if (!deleted) co_return fail(deleted.error());
  }

  // Last on purpose: had the rows gone before a failed file deletion, nothing would be left to
  // repeat it from.
  auto rows = [&gid](database::Connection& c) { return delete_task_rows(c, gid); };
  auto cleared = co_await database::with_database(**db, rows);
  if (!cleared) co_return fail(cleared.error());
  co_return Result<void>{};
}

}  // namespace

awaitable<Result<void>> delete_task_records(App& app, TaskServiceState& state,
                                            const PathSet& protected_dirs, std::string gid,
                                            std::optional<FileDeletionMode> mode,
                                            std::chrono::milliseconds removal_timeout) {
  // Taken before the view is read and held until the coroutine ends, so other work under this lock
  // cannot change the tasks between the decision and the deletion.
  auto guard = co_await state.operation_lock.lock();
  log::info(kCommandsLogTarget, fmt::format("aria2:delete gid={}", gid));
  auto view = co_await read_deletion_view(app, state);
  if (!view) co_return fail(view.error());
  co_return co_await delete_with_view(app, state, *view, protected_dirs, std::move(gid), mode,
                                      removal_timeout);
}

awaitable<std::vector<Result<void>>> delete_task_batch(App& app, TaskServiceState& state,
                                                       const PathSet& protected_dirs,
                                                       std::vector<BatchDeletionTarget> targets,
                                                       std::chrono::milliseconds removal_timeout) {
  std::vector<Result<void>> results;
  results.reserve(targets.size());
  // Held for the whole batch: no addition or deletion of ours changes the
  // engine's list between the one read and the last item.
  auto guard = co_await state.operation_lock.lock();
  std::optional<Result<DeletionView>> view;
  for (auto& target : targets) {
    log::info(kCommandsLogTarget, fmt::format("aria2:delete gid={}", target.gid));
    // Read once, when the first item needs it; a failed read fails every item.
    if (!view) view = co_await read_deletion_view(app, state);
    if (!*view) {
      results.emplace_back(fail((*view).error()));
      continue;
    }
    // The gid is copied rather than moved, because the view still needs it afterwards.
    auto deleted = co_await delete_with_view(app, state, **view, protected_dirs, target.gid,
                                             target.mode, removal_timeout);
    // A failed item keeps its place in the view: what it left behind (a task
    // still in the engine, a provisional row) stays protected from the others.
    if (deleted) (*view)->forget(target.gid);
    results.push_back(std::move(deleted));
  }
  co_return results;
}

}  // namespace kestrune::tasks
