#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/database.h"
#include "database/database_fixture.h"
#include "database/history_db.h"
#include "engine/state.h"
#include "engine/supervisor.h"
#include "support/fixtures.h"

namespace kestrune::database {
namespace {

using nlohmann::json;
using testing::kUnavailable;

const std::vector<std::string> kTables = {"bt_selection",          "download_history",
                                          "download_submissions",  "file_renames",
                                          "http_auth_credentials", "task_birth"};
const std::vector<std::string> kIndexes = {"idx_dh_completed", "idx_dh_order", "idx_dh_status",
                                           "idx_http_auth_credentials_origin"};

std::vector<std::string> names_of(Connection& c, std::string_view type) {
  auto stmt = c.prepare(
      "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->bind(1, std::string(type)).has_value());
  std::vector<std::string> names;
  while (stmt->step().value_or(false)) names.push_back(stmt->column_text(0).value());
  return names;
}

std::uint32_t version_of(Connection& c) {
  return read_schema_version(c).value();
}

class DatabaseOpenTest : public testing::DatabaseTest {};

TEST_F(DatabaseOpenTest, FreshFileGetsTheWholeSchemaAtVersionSix) {
  ASSERT_FALSE(std::filesystem::exists(data_dir()));
  open_database();
  ASSERT_TRUE(std::filesystem::exists(db_path()));

  auto c = raw();
  EXPECT_EQ(names_of(c, "table"), kTables);
  EXPECT_EQ(names_of(c, "index"), kIndexes);
  EXPECT_EQ(ok("database_schema_version"), json(6));
  EXPECT_EQ(ok("history_check_integrity"), json("ok"));

  // The connection settings are in force on the program's connection.
  auto settings = on_connection([](Connection& conn) -> Result<std::string> {
    auto stmt = conn.prepare(
        "SELECT (SELECT journal_mode FROM pragma_journal_mode) || ',' ||"
        " (SELECT synchronous FROM pragma_synchronous) || ',' ||"
        " (SELECT foreign_keys FROM pragma_foreign_keys) || ',' ||"
        " (SELECT timeout FROM pragma_busy_timeout)");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    return stmt->column_text(0);
  });
  ASSERT_TRUE(settings.has_value()) << settings.error().to_string();
  EXPECT_EQ(*settings, "wal,2,1,5000");
}

TEST_F(DatabaseOpenTest, OlderVersionsAreCompletedAndKeepTheirTables) {
  // What older program versions left behind: some of the tables, with rows,
  // sometimes with a column this version does not know.
  const std::string history_v1 =
      "CREATE TABLE download_history (id INTEGER PRIMARY KEY AUTOINCREMENT, gid TEXT NOT NULL "
      "UNIQUE, name TEXT NOT NULL, uri TEXT, dir TEXT, total_length INTEGER DEFAULT 0, status "
      "TEXT NOT NULL, task_type TEXT DEFAULT 'uri', added_at DATETIME, created_at DATETIME "
      "DEFAULT CURRENT_TIMESTAMP, completed_at DATETIME, meta TEXT, legacy_flag INTEGER);"
      "INSERT INTO download_history (gid, name, status, legacy_flag) VALUES ('g1', 'old', "
      "'complete', 1);";
  const std::string births =
      "CREATE TABLE task_birth (gid TEXT PRIMARY KEY, added_at DATETIME);"
      "INSERT INTO task_birth VALUES ('g1', 'then');";
  const std::string selection =
      "CREATE TABLE bt_selection (gid TEXT PRIMARY KEY, policy TEXT NOT NULL, deferred INTEGER "
      "NOT NULL DEFAULT 0);";
  struct Row {
    std::uint32_t version;
    std::string script;
  };
  const std::vector<Row> rows = {
      {0, ""},
      {1, history_v1},
      {2, history_v1 + births},
      {3, history_v1 + births + selection},
      {4,
       history_v1 + births + selection + "CREATE INDEX idx_dh_status ON download_history(status);"},
      {5, history_v1 + births + selection +
              "CREATE TABLE download_submissions (id TEXT PRIMARY KEY, fingerprint TEXT NOT NULL,"
              " gid TEXT NOT NULL UNIQUE, state TEXT NOT NULL DEFAULT 'pending', request TEXT);"},
  };
  for (const auto& [version, script] : rows) {
    SCOPED_TRACE(version);
    std::filesystem::remove_all(data_dir());
    {
      auto c = raw();
      exec(c, script + "PRAGMA user_version = " + std::to_string(version) + ";");
    }
    auto opened = open_history_database(db_path());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    EXPECT_EQ(version_of(*opened), 6u);
    EXPECT_EQ(names_of(*opened, "table"), kTables);
    EXPECT_EQ(names_of(*opened, "index"), kIndexes);
    if (version >= 1) {
      // The existing table is left as it was, rows and extra column included.
      EXPECT_EQ(testing::DatabaseTest::count(
                    *opened, "SELECT COUNT(*) FROM download_history WHERE legacy_flag = 1"),
                1);
    }
    if (version >= 2) {
      EXPECT_EQ(testing::DatabaseTest::count(*opened, "SELECT COUNT(*) FROM task_birth"), 1);
    }
  }
}

TEST_F(DatabaseOpenTest, NewerVersionIsRefusedAndLeftAsItWas) {
  {
    auto c = raw();
    exec(c, "CREATE TABLE future (x); PRAGMA user_version = 7;");
  }
  auto reply = err("database_initialize");
  EXPECT_EQ(reply, json({{"Database", "Unsupported database schema"}}));

  auto c = raw();
  EXPECT_EQ(version_of(c), 7u);
  EXPECT_EQ(names_of(c, "table"), std::vector<std::string>{"future"});
  for (const char* command : {"database_schema_version", "history_check_integrity",
                              "history_get_records", "history_load_births"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(err(command), kUnavailable);
  }
  EXPECT_FALSE(run(database_is_available(state_)));
}

// Byte 18 of an SQLite file is 2 once the file was switched to WAL.
int write_version_of(const std::filesystem::path& file) {
  const std::string bytes = testing::read_file(file);
  return bytes.size() > 18 ? static_cast<unsigned char>(bytes[18]) : -1;
}

mode_t mode_of(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st.st_mode & 0777;
}

TEST_F(DatabaseOpenTest, AFileThatIsNotOursIsRefusedAndNeverWritten) {
  struct Case {
    std::string name;
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"another program's tables",
       "CREATE TABLE contacts (name TEXT); INSERT INTO contacts VALUES ('a');",
       "history.db belongs to another program; it was left as it is"},
      {"our table beside a foreign one",
       "CREATE TABLE download_history (gid TEXT); CREATE TABLE notes (x);",
       "history.db belongs to another program; it was left as it is"},
      {"a newer version", "CREATE TABLE future (x); PRAGMA user_version = 7;",
       std::string(kUnsupportedSchema)},
  };
  for (const auto& [name, script, error] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(data_dir());
    {
      auto c = raw();
      exec(c, script);
    }
    const std::string before = testing::read_file(db_path());
    ASSERT_EQ(write_version_of(db_path()), 1);
    auto opened = open_history_database(db_path());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().to_string(), AppError::database(error).to_string());
    EXPECT_EQ(testing::read_file(db_path()), before);
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "history.db-wal"));
  }
}

TEST_F(DatabaseOpenTest, TheHistoryIsTheUsersOwn) {
  open_database();
  EXPECT_EQ(mode_of(db_path()), 0600u);
  EXPECT_EQ(mode_of(data_dir() / "history.db-wal"), 0600u);
  EXPECT_EQ(write_version_of(db_path()), 2);

  // A file an earlier version left readable by everyone is tightened.
  const std::filesystem::path other = tmp_.path() / "other" / "history.db";
  std::filesystem::create_directories(other.parent_path());
  { auto c = database::Connection::open(other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); }
  ASSERT_EQ(::chmod(other.c_str(), 0644), 0);
  auto opened = open_history_database(other);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(mode_of(other), 0600u);
}

TEST_F(DatabaseOpenTest, MissingMetaColumnFailsTheOpenWithoutChangingTheFile) {
  {
    auto c = raw();
    exec(c,
         "CREATE TABLE download_history (id INTEGER PRIMARY KEY AUTOINCREMENT, gid TEXT NOT NULL "
         "UNIQUE, name TEXT NOT NULL, status TEXT NOT NULL, added_at DATETIME, completed_at "
         "DATETIME); PRAGMA user_version = 3;");
  }
  EXPECT_EQ(err("database_initialize"), json({{"Database", "no such column: meta"}}));
  auto c = raw();
  EXPECT_EQ(version_of(c), 3u);
  // The schema script ran inside the rolled-back transaction: nothing was added.
  EXPECT_EQ(names_of(c, "table"), std::vector<std::string>{"download_history"});
  EXPECT_EQ(names_of(c, "index"), std::vector<std::string>{});
}

TEST_F(DatabaseOpenTest, InitializeKeepsAnOpenDatabaseAndRetriesAFailedOpen) {
  // A file where the data directory should be makes the open fail...
  testing::write_file(data_dir(), "not a directory");
  auto failed = err("database_initialize");
  ASSERT_TRUE(failed.contains("Io")) << failed.dump();
  EXPECT_FALSE(run(database_is_available(state_)));

  // ...and a later call tries again.
  std::filesystem::remove(data_dir());
  EXPECT_EQ(ok("database_initialize"), json(nullptr));
  EXPECT_TRUE(run(database_is_available(state_)));

  // Already open: nothing is reopened (a reopen would create a new file here).
  std::filesystem::rename(db_path(), data_dir() / "moved.db");
  EXPECT_EQ(ok("database_initialize"), json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(db_path()));
  EXPECT_EQ(ok("database_schema_version"), json(6));
}

TEST_F(DatabaseOpenTest, ForeignKeysCascadeHistoryDeletesToTheRenameJournal) {
  open_database();
  auto c = raw();
  exec(c,
       "INSERT INTO download_history (gid, name, status) VALUES ('g1', 'a', 'complete');"
       "INSERT INTO file_renames VALUES ('g1', '/x/a', '/x/b', 'b');");
  EXPECT_EQ(ok("history_remove_record", {{"gid", "g1"}}), json(nullptr));
  EXPECT_EQ(testing::DatabaseTest::count(c, "SELECT COUNT(*) FROM file_renames"), 0);
}

// --- database_reset -------------------------------------------------------------

// An engine process that refuses to be stopped.
class StubbornChild : public engine::EngineChild {
 public:
  [[nodiscard]] std::uint32_t pid() const override { return 4242; }
  Result<void> kill() override { return fail(AppError::io("not permitted")); }
  Result<void> terminate() override { return fail(AppError::io("not permitted")); }
};

class DatabaseResetTest : public testing::DatabaseTest {
 protected:
  // The engine supervisor with no engine running; `stubborn` holds a process
  // that cannot be stopped.
  void install_engine(bool stubborn = false) {
    auto& engine_state = app_->emplace<engine::EngineState>();
    supervisor_ = &app_->emplace<engine::EngineSupervisor>();
    if (stubborn) engine_state.set_child(std::make_shared<StubbornChild>());
  }
  [[nodiscard]] engine::EngineStateSnapshot engine_snapshot() const {
    return engine::engine_state_snapshot(*supervisor_);
  }
  engine::EngineSupervisor* supervisor_ = nullptr;
};

TEST_F(DatabaseResetTest, StopsTheEngineDeletesTheFilesAndRestarts) {
  testing::CapturedLog logs;
  install_engine();
  open_database();
  ok("history_record_birth", {{"gid", "g"}, {"addedAt", "t"}});
  ASSERT_TRUE(std::filesystem::exists(data_dir() / "history.db-wal"));
  testing::write_file(data_dir() / "history.db-journal", "stale");

  EXPECT_EQ(ok("database_reset"), json(nullptr));
  EXPECT_EQ(engine_snapshot().phase, engine::EnginePhase::Stopped);
  EXPECT_EQ(engine_snapshot().cause, engine::RestartCause::AppRelaunch);
  for (const char* name :
       {"history.db", "history.db-wal", "history.db-shm", "history.db-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(data_dir() / name)) << name;
  }
  EXPECT_FALSE(run(database_is_available(state_)));
  EXPECT_EQ(shell_->restart_count(), 1);
  EXPECT_TRUE(logs.contains(log::Level::Info, kLogTarget,
                            "database:reset removed=" + (data_dir() / "history.db").string()));
  EXPECT_TRUE(logs.contains(log::Level::Info, kLogTarget, "database:reset complete — restarting"));
}

TEST_F(DatabaseResetTest, WithoutAnyFileStillAnswersNullAndRestarts) {
  install_engine();
  EXPECT_EQ(ok("database_reset"), json(nullptr));
  EXPECT_EQ(shell_->restart_count(), 1);
}

TEST_F(DatabaseResetTest, FailedEngineStopLeavesTheDatabaseInPlace) {
  install_engine(/*stubborn=*/true);
  open_database();
  EXPECT_EQ(err("database_reset"),
            json({{"Engine", "Failed to terminate engine PID 4242: not permitted"}}));
  EXPECT_TRUE(run(database_is_available(state_)));
  EXPECT_TRUE(std::filesystem::exists(db_path()));
  EXPECT_EQ(shell_->restart_count(), 0);
}

TEST_F(DatabaseResetTest, WithoutTheEngineSupervisorNothingHappens) {
  open_database();
  EXPECT_EQ(err("database_reset"), json({{"Engine", "EngineSupervisor is not managed"}}));
  EXPECT_TRUE(run(database_is_available(state_)));
}

TEST_F(DatabaseResetTest, AFileThatCannotBeDeletedStopsTheRemovalWithoutRestart) {
  install_engine();
  open_database();
  run(close_database_state(state_));
  // A non-empty directory named like the shared-memory file cannot be removed.
  testing::write_file(data_dir() / "history.db-shm" / "inside", "x");
  auto reply = err("database_reset");
  const std::string shm = (data_dir() / "history.db-shm").string();
  ASSERT_TRUE(reply.contains("Io")) << reply.dump();
  EXPECT_TRUE(reply["Io"].get<std::string>().starts_with(shm + ": ")) << reply.dump();
  // The write-ahead log before it is gone; the main file after it stays.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "history.db-wal"));
  EXPECT_TRUE(std::filesystem::exists(db_path()));
  EXPECT_FALSE(run(database_is_available(state_)));
  EXPECT_EQ(shell_->restart_count(), 0);
}

}  // namespace
}  // namespace kestrune::database
