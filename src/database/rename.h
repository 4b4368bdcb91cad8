#pragma once
// The journal of completed-file renames. A row is written before the file is
// moved and removed in the transaction that updates the history, so a crash
// between the move and the history update is settled at the next open.

#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "database/sqlite.h"

namespace kestrune::database {

// The journal statements the rename uses.
inline constexpr std::string_view kInsertFileRenameSql =
    "INSERT INTO file_renames(gid,old_path,new_path,name) VALUES (?1,?2,?3,?4)";
inline constexpr std::string_view kDeleteFileRenameSql = "DELETE FROM file_renames WHERE gid=?1";

struct FileRenameRow {
  std::string gid;
  std::string old_path;
  std::string new_path;
  std::string name;
};

// Every pending journal row, in the order SQLite yields them.
[[nodiscard]] Result<std::vector<FileRenameRow>> load_file_renames(Connection& connection);

// Sets the history name and the path of the only file in meta, and drops the
// journal row, in one transaction. A missing history row is no error.
[[nodiscard]] Result<void> apply_file_rename_to_history(Connection& connection,
                                                        std::string_view gid,
                                                        std::string_view new_path,
                                                        std::string_view name);

// Settles every journal row against the file system: a finished move is
// applied to the history, a move that never happened is dropped, and a row
// whose files are both missing (or odd) stays for the next run. The first
// failing action ends the run. The connection must not be inside a transaction.
[[nodiscard]] Result<void> reconcile_file_renames(Connection& connection);

}  // namespace kestrune::database
