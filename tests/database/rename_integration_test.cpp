/*
 * Checks how leftover file_renames rows are settled when the database opens, and how one rename is
 * applied to download_history. Each test first calls open_history_database so that the schema
 * exists, then plants rows over a raw connection, and then either opens the database again or
 * calls apply_file_rename_to_history directly. The result is read back from both tables, since a
 * journal row and the history row with the same gid must change together. Files on disk are part
 * of the setup: which of the two paths exists steers what the open does with a row.
 */
#include <gtest/gtest.h>

#include "database/database_fixture.h"
#include "database/history.h"
#include "database/rename.h"

namespace kestrune::database {
namespace {

using nlohmann::json;

class RenameJournalTest : public testing::DatabaseTest {
 protected:
  // A finished single-file download whose file lies at `path`.
  static void plant_history(Connection& c, const std::string& gid, const std::string& name,
                            const std::string& path) {
    // The meta text becomes {"files":[{"path":"..."}]}, the shape the first test parses again
    // after the open. json::array is spelled out so that the nested braces give a list holding one
    // object.
    const SqlValue values[] = {gid, name, json{{"files", json::array({{{"path", path}}})}}.dump()};
    auto done = db_execute_params(
        c, "INSERT INTO download_history (gid, name, status, meta) VALUES (?1, ?2, 'complete', ?3)",
        values);
    // A fatal assertion returns only from this helper; the calling test carries on with its next
    // line.
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
  }
  static void plant_journal(Connection& c, const std::string& gid, const std::string& old_path,
                            const std::string& new_path, const std::string& name) {
    // All four values are strings, so a swapped order would raise no type error; keep them in the
    // order of the insert's placeholders.
    const SqlValue values[] = {gid, old_path, new_path, name};
    auto done = db_execute_params(c, kInsertFileRenameSql, values);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
  }
  std::string file(const std::string& name) const { return (tmp_.path() / "dl" / name).string(); }
};

TEST_F(RenameJournalTest, RowsPlantedBeforeTheOpenAreSettledByTheFileSystem) {
  // Create the schema once, then plant what a crash would leave behind.
  ASSERT_TRUE(open_history_database(db_path()).has_value());
  testing::write_file(file("before.bin"), "x");          // crash before the move
  testing::write_file(file("after-new.bin"), "x");       // crash after the move
  std::filesystem::create_directories(file("odd-old"));  // old path is a directory
  {
    auto c = raw();
    // SQLite keeps this setting per connection. With it on, a history row has to go in before the
    // journal row that refers to it.
    exec(c, "PRAGMA foreign_keys=ON");
    plant_history(c, "before", "before.bin", file("before.bin"));
    plant_journal(c, "before", file("before.bin"), file("before-new.bin"), "before-new.bin");
    plant_history(c, "after", "after.bin", file("after.bin"));
    plant_journal(c, "after", file("after.bin"), file("after-new.bin"), "after-new.bin");
    plant_history(c, "neither", "neither.bin", file("neither.bin"));
    plant_journal(c, "neither", file("neither.bin"), file("neither-new.bin"), "neither-new.bin");
    plant_history(c, "odd", "odd-old", file("odd-old"));
    // Here both paths exist, and the new one is the file that "after" uses too, so an existing new
    // path alone does not settle a row.
    plant_journal(c, "odd", file("odd-old"), file("after-new.bin"), "after-new.bin");
  }

  open_database();

  auto c = raw();
  auto journal = load_file_renames(c);
  ASSERT_TRUE(journal.has_value());
  std::vector<std::string> kept;
  for (const auto& row : *journal) kept.push_back(row.gid);
  std::sort(kept.begin(), kept.end());
  // Only clear cases leave the journal: "before" has just its old file, "after" just its new one.
  // "neither" has no file at all and "odd" has a directory at the old path, so both rows stay.
  EXPECT_EQ(kept, (std::vector<std::string>{"neither", "odd"}));

  auto before = ok("history_get_record", {{"gid", "before"}});
  EXPECT_EQ(before["name"], "before.bin");
  EXPECT_EQ(json::parse(before["meta"].get<std::string>())["files"][0]["path"], file("before.bin"));

  // The move had already happened, so the open finishes the job: name and the path inside meta
  // both switch to the new file.
  auto after = ok("history_get_record", {{"gid", "after"}});
  EXPECT_EQ(after["name"], "after-new.bin");
  EXPECT_EQ(json::parse(after["meta"].get<std::string>())["files"][0]["path"],
            file("after-new.bin"));

  EXPECT_EQ(ok("history_get_record", {{"gid", "neither"}})["name"], "neither.bin");
}

TEST_F(RenameJournalTest, ApplyingWithoutAHistoryRowOnlyDropsTheJournalRow) {
  ASSERT_TRUE(open_history_database(db_path()).has_value());
  auto c = raw();
  // The journal row's history row is gone (planted with foreign keys off).
  plant_journal(c, "orphan", "/nowhere/a", "/nowhere/b", "b");
  // With no history row to update, the call still succeeds and creates none; it just removes the
  // journal row.
  ASSERT_TRUE(apply_file_rename_to_history(c, "orphan", "/nowhere/b", "b").has_value());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM file_renames"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM download_history"), 0);
}

TEST_F(RenameJournalTest, AFailingHistoryUpdateIsRolledBackAndFailsTheOpen) {
  ASSERT_TRUE(open_history_database(db_path()).has_value());
  // Only the new path exists, so the open tries to apply the rename instead of dropping the row.
  testing::write_file(file("new.bin"), "x");
  {
    auto c = raw();
    exec(c, "PRAGMA foreign_keys=ON");
    // Plain SQL is used because plant_history can only write valid JSON, and the update has to
    // fail on this meta.
    exec(c,
         "INSERT INTO download_history (gid, name, status, meta) "
         "VALUES ('bad', 'old.bin', 'complete', 'not json')");
    plant_journal(c, "bad", file("old.bin"), file("new.bin"), "new.bin");
  }
  auto reply = err("database_initialize");
  EXPECT_EQ(reply, json({{"Database", "malformed JSON"}}));
  EXPECT_FALSE(run(database_is_available(state_)));
  auto c = raw();
  // Both rows are as planted: the journal row is still there for a later open, and the history row
  // keeps its old name.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM file_renames"), 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM download_history WHERE name = 'old.bin'"), 1);
}

}  // namespace
}  // namespace kestrune::database
