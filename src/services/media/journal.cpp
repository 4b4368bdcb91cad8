/*
 * Keeps operation records in one SQLite table and runs each database call on the blocking pool. A
 * call such as journal_upsert wraps the matching *_blocking method in a closure, on_blocking_pool
 * awaits it, and inside the method guarded takes the lock before the connection is touched.
 * Expected failures come back as values, while an exception that escapes under the lock shuts the
 * journal for good. Loading checks each row twice, as a readable record and as one filed under its
 * own id, and sets aside those that fail. The last part builds a new operation in memory and the
 * JSON view of one, without touching the database.
 */
#include "services/media/journal.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/log.h"
#include "app/private_files.h"
#include "database/history_db.h"
#include "services/tasks/policy.h"

namespace kestrune::media {

namespace fs = std::filesystem;

namespace {

// NOMUTEX turns off SQLite's own lock on the connection, so two threads must never use it at once.
// The mutex taken in guarded is what ensures that; a new method that uses connection_ has to go
// through guarded too.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Run on every open. The quarantine keeps rows the load could not read, with
// columns of no declared type so any stored value moves over unchanged.
constexpr std::string_view kSchemaBatch =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
    "CREATE TABLE IF NOT EXISTS operations (id TEXT PRIMARY KEY, retain_until INTEGER NOT NULL, "
    "record TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS quarantine (id, retain_until, record, reason TEXT NOT NULL, "
    "quarantined_at INTEGER NOT NULL);";

// On a conflict the existing row is updated in place, so it keeps its rowid. The retain_until
// column repeats a value that is also inside the record; both come from the same Operation and
// have to be written together.
constexpr std::string_view kUpsertSql =
    "INSERT INTO operations (id,retain_until,record) VALUES (?1,?2,?3) ON CONFLICT(id) DO UPDATE "
    "SET retain_until=excluded.retain_until,record=excluded.record";
constexpr std::string_view kDeleteSql = "DELETE FROM operations WHERE id=?1";
// Rows are addressed by rowid because a damaged id may be NULL or not text, and SQLite allows NULL
// in a TEXT PRIMARY KEY. The column order matters: the load and row_id_text read these columns by
// position.
constexpr std::string_view kLoadSql = "SELECT rowid, id, record FROM operations";
// The three stored values are copied inside SQLite and never pass through C++, which is how a blob
// or a number arrives unchanged. Only the reason (?2) and the time (?3) are bound from outside.
constexpr std::string_view kQuarantineCopySql =
    "INSERT INTO quarantine (id, retain_until, record, reason, quarantined_at) "
    "SELECT id, retain_until, record, ?2, ?3 FROM operations WHERE rowid=?1";
constexpr std::string_view kQuarantineDeleteSql = "DELETE FROM operations WHERE rowid=?1";

// Reader reasons can quote stored text; a log line keeps only the start.
constexpr std::size_t kMaxLoggedReason = 200;

std::string clipped(std::string_view text) {
  // The limit counts bytes, not characters: 200 bytes pass whole, 201 become the first 200 plus
  // "...". The cut can fall inside a multi-byte character.
  if (text.size() <= kMaxLoggedReason) return std::string(text);
  return fmt::format("{}...", text.substr(0, kMaxLoggedReason));
}

// The id column as the log names a row.
std::string row_id_text(const database::Statement& stmt, std::int64_t rowid) {
  // Column 1 is the id only in kLoadSql, so stmt must be that query, standing on a row. If the id
  // cannot be read as text, rowid 7 is named "rowid:7".
  if (auto text = stmt.column_text(1)) return clipped(*text);
  return fmt::format("rowid:{}", rowid);
}

// A bad row found by the load, moved aside once the query is done.
struct BadRow {
  std::int64_t rowid;
  std::string id;
  std::string reason;
};

// fn() -> MediaResult<T> on the blocking pool; a task that fails is unavailable.
// The closure handed to the pool holds only a pointer to fn (see run_blocking_task).
template <class R, class F>
awaitable<R> on_blocking_pool(Runtime& runtime, F& fn) {
  // The caller's fn must stay alive until the pool task has finished, since only its address is
  // handed over. The callers keep it as a local of the coroutine that awaits this one.
  F* task = &fn;
  std::optional<R> result;
  bool failed = false;
  try {
    result = co_await runtime.run_blocking([task]() -> std::optional<R> { return (*task)(); });
  } catch (const std::exception& e) {
    log::warn(kJournalLogTarget, fmt::format("media: journal task failed error={}", e.what()));
    failed = true;
  }
  // This covers only a task that threw or came back without a result. An error the journal itself
  // returned sits inside *result and is passed on as it is.
  if (failed || !result) co_return R(std::unexpect, MediaErrorCode::Unavailable);
  co_return std::move(*result);
}

}  // namespace

// ---------------------------------------------------------------------------
// The connection

MediaJournal::MediaJournal(fs::path path, database::Connection connection)
    : path_(std::move(path)), connection_(std::move(connection)) {}

// The steps run in a fixed order: private file, connection, schema. A failure at any of them is
// logged with the path, and no MediaJournal is created, so an existing object always has its
// tables.
MediaResult<std::shared_ptr<MediaJournal>> MediaJournal::open_blocking(const fs::path& path) {
  const auto failed = [&path](const AppError& error) {
    log::warn(kJournalLogTarget, fmt::format("media: journal open failed path={} error={}",
                                             path.string(), error.text()));
    return std::unexpected(MediaErrorCode::Unavailable);
  };
  // The journal holds the URLs and titles of what the user captured: 0600,
  // like the history (SQLite gives the -wal and -shm files the same mode).
  if (auto made = make_private_file(path); !made) return failed(made.error());
  // The file must already exist here. Otherwise SQLITE_OPEN_CREATE would have SQLite create it,
  // with permissions set by the process umask instead of 0600.
  auto connection = database::Connection::open(path, kOpenFlags);
  if (!connection) return failed(connection.error());
  if (auto schema = connection->execute_batch(kSchemaBatch); !schema) {
    connection->close();
    return failed(schema.error());
  }
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  return std::shared_ptr<MediaJournal>(new MediaJournal(path, std::move(*connection)));
}

// Takes the same non-recursive mutex as guarded, so calling it from inside a guarded closure would
// deadlock.
bool MediaJournal::poisoned() const {
  std::lock_guard lk(mutex_);
  return poisoned_;
}

// Runs fn under the lock and turns exceptions into an error. The closures here return a
// MediaResult themselves, so the result is nested: the outer level says whether fn ran to its end,
// the inner one holds what it returned. That is why each caller checks result and then returns
// *result.
template <class F>
MediaResult<std::invoke_result_t<F&>> MediaJournal::guarded(std::string_view what, F fn) {
  using R = std::invoke_result_t<F&>;
  std::lock_guard lk(mutex_);
  // Only an exception sets this flag. An upsert that SQLite refuses returns an error normally, and
  // the next call still runs.
  if (poisoned_) {
    log::warn(kJournalLogTarget,
              fmt::format("media: journal {} refused: an earlier operation failed", what));
    return std::unexpected(MediaErrorCode::Unavailable);
  }
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const std::exception& e) {
    // Set while the lock is still held, so a thread already waiting for it sees the flag as soon
    // as it gets in. Nothing clears the flag; a journal has to be opened anew.
    poisoned_ = true;
    log::error(kJournalLogTarget,
               fmt::format("media: journal {} failed abnormally error={}", what, e.what()));
  } catch (...) {
    poisoned_ = true;
    log::error(kJournalLogTarget, fmt::format("media: journal {} failed abnormally", what));
  }
  return std::unexpected(MediaErrorCode::Unavailable);
}

// The synchronous level belongs to a connection and not to the file, so it can only be asked of
// this connection. WAL mode, in contrast, is stored in the database file.
MediaResult<MediaJournal::Settings> MediaJournal::settings_blocking() {
  auto result = guarded("settings", [&]() -> MediaResult<Settings> {
    Settings settings;
    auto mode = connection_.prepare("PRAGMA journal_mode");
    auto sync = connection_.prepare("PRAGMA synchronous");
    if (!mode || !sync || !mode->step() || !sync->step()) {
      return std::unexpected(MediaErrorCode::Unavailable);
    }
    auto mode_text = mode->column_text(0);
    auto sync_level = sync->column_int64(0);
    if (!mode_text || !sync_level) return std::unexpected(MediaErrorCode::Unavailable);
    settings.journal_mode = std::move(*mode_text);
    settings.synchronous = *sync_level;
    return settings;
  });
  if (!result) return std::unexpected(result.error());
  return std::move(*result);
}

// The id and record texts are built before the lock is taken. Other callers do not wait for the
// serialization, and an exception thrown by it cannot poison the journal.
MediaResult<void> MediaJournal::upsert_blocking(const Operation& operation) {
  const std::string id = operation.id.to_string();
  const std::string record = write_operation(operation);
  auto result = guarded("upsert", [&]() -> MediaResult<void> {
    const database::SqlValue values[] = {id, operation.retain_until, record};
    auto written = database::db_execute_params(connection_, kUpsertSql, values);
    if (!written) {
      log::warn(kJournalLogTarget, fmt::format("media: journal upsert failed id={} error={}", id,
                                               written.error().text()));
      return std::unexpected(MediaErrorCode::Unavailable);
    }
    return {};
  });
  if (!result) return std::unexpected(result.error());
  return *result;
}

MediaResult<void> MediaJournal::delete_blocking(const Uuid& id) {
  const std::string text = id.to_string();
  auto result = guarded("delete", [&]() -> MediaResult<void> {
    // Each stage runs only if the one before it succeeded, and the first error is kept, so one log
    // call serves prepare, bind and execute alike.
    auto stmt = connection_.prepare_cached(kDeleteSql);
    std::optional<AppError> error;
    if (!stmt) {
      error = stmt.error();
    } else if (auto bound = stmt->bind(1, text); !bound) {
      error = bound.error();
    } else if (auto done = stmt->execute(); !done) {
      error = done.error();
    }
    if (error) {
      log::warn(kJournalLogTarget,
                fmt::format("media: journal delete failed id={} error={}", text, error->text()));
      return std::unexpected(MediaErrorCode::Unavailable);
    }
    return {};
  });
  if (!result) return std::unexpected(result.error());
  return *result;
}

// A failing query gives up the whole load, while an unreadable row costs only that row. The
// operations returned are built from the record column alone; retain_until in the table is not
// consulted.
MediaResult<std::vector<Operation>> MediaJournal::load_blocking() {
  auto result = guarded("load", [&]() -> MediaResult<std::vector<Operation>> {
    const auto failed = [](const AppError& error) {
      log::warn(kJournalLogTarget,
                fmt::format("media: journal load failed error={}", error.text()));
      return std::unexpected(MediaErrorCode::Unavailable);
    };
    std::vector<Operation> operations;
    std::vector<BadRow> bad;
    {
      // The enclosing block ends the use of stmt before any row is moved. Quarantining deletes
      // from the table this query is walking, and SQLite does not define whether a running SELECT
      // still sees rows changed that way.
      auto stmt = connection_.prepare_cached(kLoadSql);
      if (!stmt) return failed(stmt.error());
      while (true) {
        // Three outcomes: an error, false after the last row, or true with a row to read.
        auto row = stmt->step();
        if (!row) return failed(row.error());
        if (!*row) break;
        auto rowid = stmt->column_int64(0);
        if (!rowid) return failed(rowid.error());
        const std::string id = row_id_text(*stmt, *rowid);
        // The text reader refuses every other storage class (a BLOB, a number, NULL).
        auto text = stmt->column_text(2);
        if (!text) {
          bad.push_back({*rowid, id, "record is not text"});
          continue;
        }
        auto operation = read_operation(*text);
        if (!operation) {
          bad.push_back({*rowid, id, "record is not an operation: " + operation.error().display()});
          continue;
        }
        // A record filed under another id could never be replaced or deleted.
        if (operation->id.to_string() != id) {
          bad.push_back({*rowid, id, "record belongs to another id"});
          continue;
        }
        operations.push_back(std::move(*operation));
      }
    }
    // Reached only when the query ran to its end; after a step error the bad rows found so far
    // stay in place. A failed move is only logged, and the good operations are still returned.
    for (const BadRow& row : bad) quarantine_row(row.rowid, row.id, row.reason);
    return operations;
  });
  if (!result) return std::unexpected(result.error());
  return std::move(*result);
}

// Runs inside the closure of load_blocking, with mutex_ already held, so it must neither lock nor
// call guarded.
void MediaJournal::quarantine_row(std::int64_t rowid, const std::string& id_text,
                                  const std::string& reason) {
  log::warn(kJournalLogTarget, fmt::format("media: journal row quarantined id={} reason={}",
                                           id_text, clipped(reason)));
  auto moved = [&]() -> Result<void> {
    // One transaction spans the copy and the delete. As two separate ones, a crash between them
    // would leave the row in both tables, and the next load would copy it again.
    auto tx = database::Transaction::begin(connection_);
    if (!tx) return fail(tx.error());
    // The values follow the numbering ?1, ?2, ?3. The full reason is stored here; only the log
    // line has it clipped.
    const database::SqlValue copy[] = {rowid, reason, unix_time_ms()};
    if (auto n = database::db_execute_params(connection_, kQuarantineCopySql, copy); !n) {
      return fail(n.error());
    }
    const database::SqlValue remove[] = {rowid};
    if (auto n = database::db_execute_params(connection_, kQuarantineDeleteSql, remove); !n) {
      return fail(n.error());
    }
    return tx->commit();
  }();
  // The row stays where it is; the next load skips it again.
  if (!moved) {
    log::warn(kJournalLogTarget, fmt::format("media: journal quarantine failed id={} error={}",
                                             id_text, moved.error().text()));
  }
}

// ---------------------------------------------------------------------------
// The asynchronous operations

awaitable<MediaResult<std::shared_ptr<MediaJournal>>> journal_open(Runtime& runtime,
                                                                   fs::path path) {
  using R = MediaResult<std::shared_ptr<MediaJournal>>;
  // The closure refers to path in this coroutine's frame, so the frame has to last until the pool
  // task is done. The same holds for the parameters captured in the three functions below.
  auto open = [&path]() -> R { return MediaJournal::open_blocking(path); };
  co_return co_await on_blocking_pool<R>(runtime, open);
}

awaitable<MediaResult<std::vector<Operation>>> journal_load(Runtime& runtime,
                                                            std::shared_ptr<MediaJournal> journal) {
  using R = MediaResult<std::vector<Operation>>;
  // The journal is dereferenced without a check: a null pointer is not allowed here, nor in the
  // upsert and delete below.
  auto load = [&journal]() -> R { return journal->load_blocking(); };
  co_return co_await on_blocking_pool<R>(runtime, load);
}

awaitable<MediaResult<void>> journal_upsert(Runtime& runtime, std::shared_ptr<MediaJournal> journal,
                                            Operation operation) {
  using R = MediaResult<void>;
  // The operation was taken by value, so what is written is its state at the call, whatever the
  // caller changes in its own object meanwhile.
  auto upsert = [&journal, &operation]() -> R { return journal->upsert_blocking(operation); };
  co_return co_await on_blocking_pool<R>(runtime, upsert);
}

awaitable<MediaResult<void>> journal_delete(Runtime& runtime, std::shared_ptr<MediaJournal> journal,
                                            Uuid id) {
  using R = MediaResult<void>;
  auto remove = [&journal, &id]() -> R { return journal->delete_blocking(id); };
  co_return co_await on_blocking_pool<R>(runtime, remove);
}

// ---------------------------------------------------------------------------
// Records

std::int64_t unix_time_ms() {
  // These times are stored and compared after a restart, which rules out a steady clock, whose
  // zero point is arbitrary. In return, the value can jump when the system time is set.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The caller passes the time in, so both deadlines start from one instant: now = 1,000,000 gives
// expires_at 1,300,000 and retain_until 87,400,000. Nothing is saved here; the record reaches the
// disk only through an upsert.
Operation new_operation(const Uuid& id, std::string fingerprint, std::int64_t now, Format format) {
  Operation operation;
  operation.id = id;
  operation.fingerprint = std::move(fingerprint);
  operation.expires_at = now + kOperationExpiryMs;
  operation.retain_until = now + kOperationRetentionMs;
  operation.gid = tasks::generate_task_gid();
  operation.state = OperationState::Probing;
  operation.format = format;
  return operation;
}

nlohmann::json probe_view_json(const Operation& operation) {
  nlohmann::json view = nlohmann::json::object();
  view["id"] = operation.id.to_string();
  view["expiresAt"] = operation.expires_at;
  // Only this view says "submitting"; the journal keeps the text "starting", so the two must not
  // be interchanged.
  view["state"] = operation.state == OperationState::Starting
                      ? std::string("submitting")
                      : std::string(operation_state_text(operation.state));
  // A missing submission id is shown as null, so the key is present in both states that use it.
  const auto submission = [&operation]() -> nlohmann::json {
    if (operation.submission_id) return operation.submission_id->to_string();
    return nullptr;
  };
  // Probing and cancelled add nothing to the three common keys. There is no default case, so a new
  // state would show just those keys until it gets its own case.
  switch (operation.state) {
    case OperationState::Probing:
    case OperationState::Cancelled:
      break;
    case OperationState::Ready:
      view["presentation"] = operation.presentation
                                 ? presentation_view_json(*operation.presentation)
                                 : nlohmann::json(nullptr);
      break;
    case OperationState::Starting:
      view["submissionId"] = submission();
      break;
    case OperationState::Submitted:
      view["submissionId"] = submission();
      view["gid"] = operation.gid;
      break;
    case OperationState::Failed:
      // A failed operation stored without an error code is reported as ProbeFailed, so the error
      // key always has a text.
      view["error"] =
          std::string(media_error_text(operation.error.value_or(MediaErrorCode::ProbeFailed)));
      break;
  }
  return view;
}

}  // namespace kestrune::media
