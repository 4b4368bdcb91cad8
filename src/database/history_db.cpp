/*
 * Opens and prepares the SQLite file, keeps its one connection in DatabaseState, and runs single
 * statements on it. open_database_state takes the mutex, sends open_history_database to the
 * blocking pool, stores the connection and replays the writes that write_or_defer queued while it
 * was closed. The open checks the version before switching to WAL, applies the schema in one
 * transaction, then settles pending renames. The statement runners are plain blocking calls on a
 * connection the caller already holds.
 */
#include "database/history_db.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <system_error>

#include "app/app.h"
#include "app/log.h"
#include "app/private_files.h"
#include "database/rename.h"
#include "shell/shell.h"

namespace kestrune::database {

namespace fs = std::filesystem;

namespace {

// NOMUTEX turns off SQLite's own lock on the connection, so two threads must not use it at once;
// the mutex in DatabaseState gives that exclusion.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Every commit synced: durability over speed. busy_timeout covers other
// processes that open the same file; foreign keys carry the cascade from
// download_history to file_renames.
constexpr std::string_view kConnectionSettings =
    "PRAGMA synchronous=FULL; PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON;";
// Switching to WAL writes the file header, so it waits until the file is
// known to be ours at a version this program can use.
constexpr std::string_view kJournalMode = "PRAGMA journal_mode=WAL;";

// history.db holds tables of another program and no schema version of ours.
constexpr std::string_view kForeignDatabase =
    "history.db belongs to another program; it was left as it is";

// The tables any version of the schema has had. A file at version 0 that
// holds anything else belongs to another program.
constexpr std::string_view kForeignTableProbe =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND "
    "name NOT IN ('download_history', 'task_birth', 'bt_selection', 'http_auth_credentials', "
    "'download_submissions', 'file_renames')";

// Version 6. Every statement only creates what is missing, so the script is
// also the upgrade of every older file; existing tables are never altered.
constexpr std::string_view kSchemaScript = R"sql(
CREATE TABLE IF NOT EXISTS download_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  gid TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  uri TEXT,
  dir TEXT,
  total_length INTEGER DEFAULT 0,
  status TEXT NOT NULL,
  task_type TEXT DEFAULT 'uri',
  added_at DATETIME,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  completed_at DATETIME,
  meta TEXT
);
CREATE INDEX IF NOT EXISTS idx_dh_status ON download_history(status);
CREATE INDEX IF NOT EXISTS idx_dh_completed ON download_history(completed_at);
CREATE INDEX IF NOT EXISTS idx_dh_order
  ON download_history(COALESCE(added_at, completed_at) DESC, id DESC);
CREATE TABLE IF NOT EXISTS task_birth (
  gid TEXT PRIMARY KEY,
  added_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS bt_selection (
  gid TEXT PRIMARY KEY,
  policy TEXT NOT NULL,
  deferred INTEGER NOT NULL DEFAULT 0 CHECK(deferred IN (0, 1))
);
CREATE TABLE IF NOT EXISTS http_auth_credentials (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  origin TEXT NOT NULL,
  username TEXT NOT NULL,
  password TEXT NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_used_at DATETIME,
  UNIQUE(origin, username)
);
CREATE INDEX IF NOT EXISTS idx_http_auth_credentials_origin ON http_auth_credentials(origin);
CREATE TABLE IF NOT EXISTS download_submissions (
  id TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  gid TEXT NOT NULL UNIQUE,
  state TEXT NOT NULL DEFAULT 'pending'
    CHECK(state IN ('pending','confirming','submitted','cancelled')),
  request TEXT
);
CREATE TABLE IF NOT EXISTS file_renames (
  gid TEXT PRIMARY KEY REFERENCES download_history(gid) ON DELETE CASCADE,
  old_path TEXT NOT NULL,
  new_path TEXT NOT NULL,
  name TEXT NOT NULL
);
)sql";

// Fails when an existing download_history lacks a column the program reads;
// the script above never alters an existing table.
constexpr std::string_view kColumnProbe =
    "SELECT gid, added_at, meta FROM download_history LIMIT 0";

// Steps 6 to 10 of the open: one transaction, rolled back on any failure.
Result<void> apply_schema(Connection& connection) {
  // SQLite ignores a change of foreign_keys inside a transaction, so the connection settings must
  // be in force before this begins.
  auto tx = Transaction::begin(connection);
  if (!tx) return fail(tx.error());
  if (auto script = connection.execute_batch(kSchemaScript); !script) return script;
  {
    // Preparing is enough: SQLite resolves column names when it compiles a statement, so a missing
    // meta column fails here without a row being read. The block ends the probe before the commit.
    auto probe = connection.prepare(kColumnProbe);
    if (!probe) return fail(probe.error());
  }
  // user_version lives in the database header and is covered by the transaction. A file at version
  // 3 ends at 6 with its new tables, or stays at 3 with none of them.
  if (auto version = set_schema_version(connection); !version) return version;
  return tx->commit();
}

}  // namespace

// ---------------------------------------------------------------------------
// The file

Result<Connection> open_history_database(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(AppError::io(ec.message()));
  }
  // The history and its URLs are the user's own: the file (and with it the
  // write-ahead log and shared memory SQLite derives from it) is 0600.
  if (auto made = make_private_file(path); !made) return fail(made.error());
  auto connection = Connection::open(path, kOpenFlags);
  if (!connection) return connection;
  if (auto settings = connection->execute_batch(kConnectionSettings); !settings) {
    return fail(settings.error());
  }
  auto version = read_schema_version(*connection);
  if (!version) return fail(version.error());
  // A file at version 7 stops here with its tables untouched. Versions 1 to 6 go on to the schema
  // script; a file already at 6 runs it too, which recreates a missing table or index.
  if (*version > kSchemaVersion) return fail(AppError::database(std::string(kUnsupportedSchema)));
  // SQLite reports 0 for a new file and for one whose version was never set. An empty file counts
  // 0 foreign tables and passes, as does one holding just download_history; a table named notes
  // would count 1 and be refused.
  if (*version == 0) {
    auto probe = connection->prepare(kForeignTableProbe);
    if (!probe) return fail(probe.error());
    auto row = probe->step();
    if (!row) return fail(row.error());
    auto foreign = probe->column_int64(0);
    if (!foreign) return fail(foreign.error());
    if (*foreign != 0) {
      return fail(AppError::database(std::string(kForeignDatabase)));
    }
  }
  // SQLite cannot change to WAL inside a transaction, so this comes before apply_schema.
  if (auto journal = connection->execute_batch(kJournalMode); !journal) {
    return fail(journal.error());
  }
  // This must commit before the reconcile: an older file may get its file_renames table only here,
  // and the reconcile starts transactions of its own.
  if (auto schema = apply_schema(*connection); !schema) return fail(schema.error());
  // What the schema transaction committed stays committed if this fails.
  if (auto reconciled = reconcile_file_renames(*connection); !reconciled) {
    return fail(reconciled.error());
  }
  return connection;
}

Result<std::uint32_t> read_schema_version(Connection& connection) {
  auto stmt = connection.prepare("PRAGMA user_version");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::database(std::string(kQueryReturnedNoRows)));
  auto value = stmt->column_int64(0);
  if (!value) return fail(value.error());
  // SQLite keeps user_version as a signed 32-bit number, so a file can hold a negative one. The
  // check turns -1 into an error; a bare cast would make it 4294967295.
  if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return fail(AppError::database(fmt::format("Integer {} is out of range at index 0", *value)));
  }
  return static_cast<std::uint32_t>(*value);
}

Result<void> set_schema_version(Connection& connection) {
  return connection.execute_batch(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
}

// Close the connection first, or SQLite would go on using files that are already unlinked. A
// failure returns at once, so history.db stays while a side file could not be removed. Files that
// do not exist are passed over, so the call can be repeated.
Result<void> remove_database_files(const fs::path& directory) {
  // The main file goes last, after its write-ahead log, shared memory and journal.
  for (std::string_view suffix : {"-wal", "-shm", "-journal", ""}) {
    const fs::path file = directory / (std::string(kDatabaseFileName) + std::string(suffix));
    std::error_code ec;
    const bool removed = fs::remove(file, ec);
    if (ec) return fail(AppError::io(fmt::format("{}: {}", file.string(), ec.message())));
    if (removed) log::info(kLogTarget, fmt::format("database:reset removed={}", file.string()));
  }
  return {};
}

// ---------------------------------------------------------------------------
// The managed state

awaitable<Result<DatabaseGuard>> database_lock(DatabaseState& state) {
  auto guard = co_await state.mutex_.lock();
  // On this path the local guard releases the mutex at return; otherwise it moves into the
  // DatabaseGuard, which keeps the lock until dropped.
  if (!state.connection_) co_return fail(AppError::database(std::string(kDatabaseUnavailable)));
  co_return DatabaseGuard(std::move(guard), &state);
}

awaitable<bool> database_is_available(DatabaseState& state) {
  auto guard = co_await state.mutex_.lock();
  co_return state.connection_.has_value();
}

awaitable<Result<void>> open_database_state(App& app) {
  auto directory = app.shell().app_data_dir();
  if (!directory) co_return fail(AppError::io(directory.error().text()));
  DatabaseState* state = app.state<DatabaseState>();
  if (state == nullptr) co_return fail(AppError::database("DatabaseState is not managed"));

  // Held to the end of the coroutine, across both blocking tasks, so no other caller gets the
  // connection before the deferred writes have run.
  auto guard = co_await state->mutex_.lock();
  // Tested under the lock: when two callers race, the second waits for the first and then returns
  // success without opening again.
  if (state->connection_) co_return Result<void>{};

  const fs::path path = *directory / kDatabaseFileName;
  // A named lambda, because run_blocking_task keeps a pointer to it; the lambda and path live in
  // this coroutine's frame until the await ends.
  auto open = [&path] { return open_history_database(path); };
  auto opened = co_await run_blocking_task(state->runtime(), open, &AppError::database);
  // A failed open leaves connection_ empty and deferred_ untouched, so a later attempt can still
  // replay the queue.
  if (!opened) co_return fail(opened.error());
  state->connection_.emplace(std::move(*opened));
  state->directory_ = *directory;
  log::debug(kLogTarget, fmt::format("database:opened path={}", path.string()));

  // What finished while the file was not open is written now, before anyone
  // else reads the history.
  std::vector<DeferredWrite> deferred = std::move(state->deferred_);
  state->deferred_.clear();
  if (!deferred.empty()) {
    Connection* connection = &*state->connection_;
    auto replay = [connection, &deferred]() -> Result<std::size_t> {
      std::size_t failed = 0;
      // A failed write is counted and logged, and the rest still run. It is not queued again, and
      // the open still succeeds.
      for (auto& write : deferred) {
        auto written = write(*connection);
        if (!written) {
          ++failed;
          log::warn(kLogTarget, fmt::format("database:deferred-write-failed error={}",
                                            written.error().to_string()));
        }
      }
      return failed;
    };
    auto failed = co_await run_blocking_task(state->runtime(), replay, &AppError::database);
    // If the replay ends by an exception there is no count, and value_or reports the whole batch
    // as failed. For 5 writes with 2 failures the line says written=3 failed=2; after an
    // exception, written=0 failed=5.
    log::info(kLogTarget, fmt::format("database:deferred-writes written={} failed={}",
                                      deferred.size() - failed.value_or(deferred.size()),
                                      failed.value_or(deferred.size())));
  }
  co_return Result<void>{};
}

awaitable<Result<bool>> write_or_defer(DatabaseState& state, DeferredWrite write) {
  auto guard = co_await state.mutex_.lock();
  if (!state.connection_) {
    // At 10000 kept writes the oldest is erased before the new one is added, so the queue stays at
    // 10000 and in order. The caller gets false whether or not one was dropped.
    if (state.deferred_.size() >= kMaxDeferredWrites) {
      state.deferred_.erase(state.deferred_.begin());
      log::warn(kLogTarget, "database:deferred-write-dropped reason=too-many");
    }
    state.deferred_.push_back(std::move(write));
    co_return false;
  }
  Connection* connection = &*state.connection_;
  auto task = [connection, &write] { return write(*connection); };
  auto written = co_await run_blocking_task(state.runtime(), task, &AppError::database);
  if (!written) co_return fail(written.error());
  co_return true;
}

awaitable<std::size_t> deferred_write_count(DatabaseState& state) {
  auto guard = co_await state.mutex_.lock();
  co_return state.deferred_.size();
}

// Waits for the current holder of the lock, so a running statement is not cut off. deferred_ is
// left alone, and writes that arrive from now on join it until the next open.
awaitable<void> close_database_state(DatabaseState& state) {
  auto guard = co_await state.mutex_.lock();
  state.connection_.reset();
  state.directory_.clear();
}

// ---------------------------------------------------------------------------
// Statement runners

Result<std::int64_t> db_execute_params(Connection& c, std::string_view sql,
                                       std::span<const SqlValue> values) {
  auto stmt = c.prepare_cached(sql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(values); !bound) return fail(bound.error());
  return stmt->execute();
}

Result<std::int64_t> db_execute_no_params(Connection& c, std::string_view sql) {
  return db_execute_params(c, sql, {});
}

Result<std::int64_t> db_execute_text_param(Connection& c, std::string_view sql,
                                           std::string_view text) {
  const SqlValue values[] = {std::string(text)};
  return db_execute_params(c, sql, values);
}

Result<std::int64_t> db_query_single_value(Connection& c, std::string_view sql,
                                           std::span<const SqlValue> values) {
  auto stmt = c.prepare_cached(sql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(values); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // An empty result is an error here, which suits queries that must yield a row, such as COUNT; a
  // lookup that may find nothing belongs in db_query_optional_text.
  if (!*row) return fail(AppError::database(std::string(kQueryReturnedNoRows)));
  return stmt->column_int64(0);
}

Result<std::optional<std::string>> db_query_optional_text(Connection& c, std::string_view sql,
                                                          std::string_view key) {
  auto stmt = c.prepare_cached(sql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, std::string(key)); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  auto text = stmt->column_text(0);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace kestrune::database
