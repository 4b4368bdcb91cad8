#pragma once
// Renaming the file of a completed single-file download. The file on disk and
// the download's history record (its name and the path of its only file) change
// together through the rename journal of history.db (database/rename.h): a row
// is written before the file moves and removed in the transaction that updates
// the history, so a crash in between is settled at the next database open.
//
//   auto done = co_await rename::rename_completed_file(app, tasks, db, gid, "notes.txt");
//
// A finished task that the engine still lists is removed from the engine first
// (so the engine never points at the old name). Everything that can refuse the
// rename is checked before that removal: a refused rename leaves the engine as
// it was.

#include <string>
#include <string_view>

#include "app/awaitable.h"
#include "app/error.h"

namespace kestrune {
class App;
}
namespace kestrune::tasks {
class TaskServiceState;
}
namespace kestrune::database {
class DatabaseState;
class Connection;
}  // namespace kestrune::database

namespace kestrune::rename {

inline constexpr std::string_view kHistoryNotReady = "Download history is not ready yet";
inline constexpr std::string_view kFinishTaskFirst = "Finish the task before renaming its file";
inline constexpr std::string_view kEnterFilename = "Enter a filename";
inline constexpr std::string_view kSingleFileOnly =
    "Rename is available for completed single-file downloads";
inline constexpr std::string_view kNoFilePath = "The download has no file path";
inline constexpr std::string_view kRegularFilesOnly = "Only completed regular files can be renamed";
inline constexpr std::string_view kInvalidOutputPath = "Invalid output path";

// The command's work; emits `tasks:changed` {"gid"} on success.
[[nodiscard]] awaitable<Result<void>> rename_completed_file(App& app,
                                                            tasks::TaskServiceState& tasks,
                                                            database::DatabaseState& db,
                                                            std::string gid, std::string name);

// The old and new path of a rename, read from the history record on a held
// connection; `unchanged` when the name is already the file's. Blocking.
struct RenamePlan {
  std::string old_path;
  std::string new_path;
  bool unchanged = false;
};
[[nodiscard]] Result<RenamePlan> plan_file_rename(database::Connection& connection,
                                                  std::string_view gid, std::string_view name);

}  // namespace kestrune::rename
