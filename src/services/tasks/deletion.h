#pragma once
// Task deletion: the task leaves the engine, the database and, when asked, the
// disk (its files to the trash or deleted for good, the directories that the
// deletion leaves empty removed up to the task's directory).
//
// Files that another task (live or in the history) still lists are never
// deleted, nor are directories that hold another task's files, are another
// task's directory, the default download directory or a category directory.
// A file is deleted only when it lies below the task's own directory and is
// reached without crossing a symbolic link; otherwise nothing of the task is
// deleted and the deletion is refused.

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "services/fs/delete.h"

namespace kestrune {
class App;
}

namespace kestrune::database {
struct HistoryRecord;
}

namespace kestrune::tasks {

class TaskServiceState;

using fsops::FileDeletionMode;
using PathSet = std::unordered_set<std::string>;

inline constexpr std::chrono::milliseconds kEngineRemovalTimeout{5000};
// The most task IDs one batch command accepts; more is refused whole with
// InvalidInput "Too many task IDs", before anything is touched.
inline constexpr std::size_t kMaxBatchTasks = 1000;

// Refuses a batch larger than kMaxBatchTasks.
[[nodiscard]] Result<void> check_batch_size(std::size_t count);

struct BatchTaskFailure {
  std::string gid;
  std::string message;  // the display text of the item's AppError
};

// The reply of every batch command of the task service.
struct BatchTaskResult {
  std::vector<std::string> succeeded;
  std::vector<BatchTaskFailure> failed;
};

// {"succeeded": [gid ...], "failed": [{"gid", "message"} ...]}
[[nodiscard]] nlohmann::json batch_task_result_json(const BatchTaskResult& result);

// The default download directory and every file category's directory, normalised.
[[nodiscard]] Result<PathSet> protected_download_directories(App& app);

// Removes the task from the engine, the database and (with a mode) the disk.
// Holds the operation lock throughout.
[[nodiscard]] awaitable<Result<void>> delete_task_records(
    App& app, TaskServiceState& state, const PathSet& protected_dirs, std::string gid,
    std::optional<FileDeletionMode> mode,
    std::chrono::milliseconds removal_timeout = kEngineRemovalTimeout);

struct BatchDeletionTarget {
  std::string gid;
  std::optional<FileDeletionMode> mode;
};

// Deletes the targets one after the other, as `delete_task_records` would,
// holding the operation lock for the whole batch and reading the engine's task
// snapshot and the history once for all of them. One result per target, in
// the targets' order.
[[nodiscard]] awaitable<std::vector<Result<void>>> delete_task_batch(
    App& app, TaskServiceState& state, const PathSet& protected_dirs,
    std::vector<BatchDeletionTarget> targets,
    std::chrono::milliseconds removal_timeout = kEngineRemovalTimeout);

// Makes the engine forget the task whatever its status: a live task is
// force-removed, a stopped one has its result removed; polls every 50 ms and
// gives up with "Task {gid} did not finish removal" after `timeout`.
[[nodiscard]] awaitable<Result<void>> remove_task_from_engine(
    TaskServiceState& state, std::string gid,
    std::chrono::milliseconds timeout = kEngineRemovalTimeout);

// Refuses (InvalidInput) a file to be deleted that does not lie strictly below
// `root` (both absolute, without ".."), or whose way down from `root` crosses a
// symbolic link. Shared files are not checked: they are never deleted.
[[nodiscard]] Result<void> check_files_below_root(const std::vector<std::string>& files,
                                                  const PathSet& shared_files,
                                                  const std::string& root);

// Refuses (InvalidInput) deleting files under `root` when it is the file-system
// root, the home directory itself, or a directory that holds a protected
// directory (the default download directory or a category directory): a task
// directory must lie below those or in a separate tree.
[[nodiscard]] Result<void> check_task_root_deletable(const std::string& root,
                                                     const PathSet& protected_dirs,
                                                     const std::optional<std::string>& home);

// The paths of a history row about to be stored: a directory, when there is
// one, is absolute and free of "..", and every file listed in the meta lies
// below it (InvalidInput otherwise).
[[nodiscard]] Result<void> check_history_row_paths(const database::HistoryRecord& row);

// The file-system part of a deletion (blocking). Shared files are normalised paths.
[[nodiscard]] Result<void> delete_task_files(const std::vector<std::string>& files,
                                             const PathSet& shared_files, const std::string& root,
                                             const PathSet& kept_dirs, FileDeletionMode mode);

// The directories from `path` up to (not including) `root` that may be removed
// once empty: none when the walk meets a file or a symbolic link, when the
// path is not below the root, or when either is relative or holds "..".
[[nodiscard]] Result<std::vector<std::string>> resolve_removable_path(const std::string& path,
                                                                      const std::string& root,
                                                                      const PathSet& kept_dirs);

}  // namespace kestrune::tasks
