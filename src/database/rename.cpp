/*
 * Settles renames that were left half done by comparing each journal row with the files on disk.
 * reconcile_file_renames loads the rows, examines the old path and if needed the new one, then
 * deletes the row, hands it to apply_file_rename_to_history or leaves it. That function updates
 * the history and deletes the row in one transaction, so neither change is kept without the other.
 */
#include "database/rename.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "app/log.h"
#include "database/history_db.h"

namespace kestrune::database {

namespace {

enum class PathState { Unreadable, RegularFile, Other };

// Follows symbolic links: a link to the renamed file counts as the file.
PathState examine(const std::string& path) {
  struct stat st {};
  // Any stat failure lands here, a missing file as well as a directory that cannot be searched.
  if (::stat(path.c_str(), &st) != 0) return PathState::Unreadable;
  return S_ISREG(st.st_mode) ? PathState::RegularFile : PathState::Other;
}

}  // namespace

Result<std::vector<FileRenameRow>> load_file_renames(Connection& connection) {
  auto stmt = connection.prepare("SELECT gid,old_path,new_path,name FROM file_renames");
  if (!stmt) return fail(stmt.error());
  std::vector<FileRenameRow> rows;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    FileRenameRow row;
    for (auto [index, field] : {std::pair{0, &row.gid}, std::pair{1, &row.old_path},
                                std::pair{2, &row.new_path}, std::pair{3, &row.name}}) {
      auto text = stmt->column_text(index);
      if (!text) return fail(text.error());
      *field = std::move(*text);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<void> apply_file_rename_to_history(Connection& connection, std::string_view gid,
                                          std::string_view new_path, std::string_view name) {
  auto tx = Transaction::begin(connection);
  if (!tx) return fail(tx.error());
  // The values follow the numbers ?1 to ?3, not their order in the SQL text. json_set fails on
  // malformed JSON in meta, and the function then returns without a commit.
  const SqlValue update[] = {std::string(gid), std::string(name), std::string(new_path)};
  auto updated = db_execute_params(
      connection,
      "UPDATE download_history SET name=?2,meta=json_set(meta,'$.files[0].path',?3) WHERE gid=?1",
      update);
  if (!updated) return fail(updated.error());
  auto deleted = db_execute_text_param(connection, kDeleteFileRenameSql, gid);
  if (!deleted) return fail(deleted.error());
  return tx->commit();
}

Result<void> reconcile_file_renames(Connection& connection) {
  // The rows are all read before anything changes, so no SELECT is open on file_renames while rows
  // are deleted.
  auto rows = load_file_renames(connection);
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    // The old path decides first: if it is a regular file, the row goes even when the new path
    // exists too. Old missing and new regular applies the rename; a directory at the old path
    // keeps the row.
    const PathState old_state = examine(row.old_path);
    if (old_state == PathState::RegularFile) {
      // The move never happened: the history still names the old file.
      auto deleted = db_execute_text_param(connection, kDeleteFileRenameSql, row.gid);
      if (!deleted) return fail(deleted.error());
      log::info(kLogTarget, fmt::format("database:rename-journal dropped gid={}", row.gid));
    } else if (old_state == PathState::Unreadable &&
               examine(row.new_path) == PathState::RegularFile) {
      // The move happened but the history update was lost.
      auto applied = apply_file_rename_to_history(connection, row.gid, row.new_path, row.name);
      if (!applied) return applied;
      log::info(kLogTarget, fmt::format("database:rename-journal applied gid={}", row.gid));
    } else {
      log::debug(kLogTarget, fmt::format("database:rename-journal kept gid={}", row.gid));
    }
  }
  return {};
}

}  // namespace kestrune::database
