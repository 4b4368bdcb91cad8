#pragma once
// The state database history.db: one connection for the whole run, behind the
// asynchronous mutex of the managed state DatabaseState. Every statement runs
// on the run time's blocking pool while the caller holds the mutex.
//
//   auto db = co_await database_lock(state);          // "Database is unavailable" when closed
//   if (!db) co_return fail(db.error());
//   auto n = co_await db->run([&](Connection& c) { return db_execute_text_param(c, sql, gid); });

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/error.h"
#include "app/runtime.h"
#include "app/sync.h"
#include "database/sqlite.h"

namespace kestrune {
class App;
}

namespace kestrune::database {

inline constexpr std::string_view kDatabaseFileName = "history.db";
inline constexpr std::uint32_t kSchemaVersion = 6;
inline constexpr std::string_view kDatabaseUnavailable = "Database is unavailable";
inline constexpr std::string_view kUnsupportedSchema = "Unsupported database schema";
inline constexpr std::string_view kLogTarget = "kestrune_lib::commands::database";

class DatabaseGuard;

// A write kept while history.db is not open, run on the connection when it opens.
using DeferredWrite = std::function<Result<void>(Connection&)>;
// How many deferred writes are kept; beyond it the oldest is dropped (logged).
inline constexpr std::size_t kMaxDeferredWrites = 10000;

// The single optional connection to history.db. Register it empty at start-up:
//   app.emplace<database::DatabaseState>(app.runtime());
class DatabaseState {
 public:
  explicit DatabaseState(Runtime& runtime) : runtime_(runtime) {}
  DatabaseState(const DatabaseState&) = delete;
  DatabaseState& operator=(const DatabaseState&) = delete;

  [[nodiscard]] Runtime& runtime() const { return runtime_; }

 private:
  friend class DatabaseGuard;
  friend awaitable<Result<DatabaseGuard>> database_lock(DatabaseState& state);
  friend awaitable<bool> database_is_available(DatabaseState& state);
  friend awaitable<Result<void>> open_database_state(App& app);
  friend awaitable<void> close_database_state(DatabaseState& state);
  friend awaitable<Result<bool>> write_or_defer(DatabaseState& state, DeferredWrite write);
  friend awaitable<std::size_t> deferred_write_count(DatabaseState& state);

  Runtime& runtime_;
  AsyncMutex mutex_;
  // Guarded by mutex_.
  std::optional<Connection> connection_;
  std::filesystem::path directory_;      // where history.db lies, while open
  std::vector<DeferredWrite> deferred_;  // oldest first, run when the connection opens
};

// Exclusive use of the open connection until the guard is dropped.
class DatabaseGuard {
 public:
  DatabaseGuard(DatabaseGuard&&) noexcept = default;
  DatabaseGuard& operator=(DatabaseGuard&&) noexcept = default;
  DatabaseGuard(const DatabaseGuard&) = delete;
  DatabaseGuard& operator=(const DatabaseGuard&) = delete;

  [[nodiscard]] Connection& connection() const { return *state_->connection_; }
  // The application data directory that holds history.db.
  [[nodiscard]] const std::filesystem::path& directory() const { return state_->directory_; }

  // Runs fn(Connection&) -> Result<T> on the blocking pool and waits for it.
  // A task that ends by an exception becomes AppError Database with its text.
  template <class F>
  awaitable<std::invoke_result_t<F&, Connection&>> run(F fn) const;

 private:
  friend awaitable<Result<DatabaseGuard>> database_lock(DatabaseState& state);
  DatabaseGuard(AsyncMutex::Guard guard, DatabaseState* state)
      : guard_(std::move(guard)), state_(state) {}
  AsyncMutex::Guard guard_;
  DatabaseState* state_;
};

// Waits for the mutex; fails with Database "Database is unavailable" (and
// releases the mutex) when no connection is open.
[[nodiscard]] awaitable<Result<DatabaseGuard>> database_lock(DatabaseState& state);
// Whether a connection is open; waits for the mutex and releases it before answering.
[[nodiscard]] awaitable<bool> database_is_available(DatabaseState& state);
// Opens history.db in the application data directory unless a connection is
// already open; holds the mutex across the (blocking) open.
[[nodiscard]] awaitable<Result<void>> open_database_state(App& app);
// Takes the connection out of the state and closes it (database reset).
awaitable<void> close_database_state(DatabaseState& state);
// Runs `write` on the open connection now (true, or its error), or keeps it
// until the connection opens (false). Kept writes run in order right after the
// open, before anyone else gets the connection; a failure there is logged.
[[nodiscard]] awaitable<Result<bool>> write_or_defer(DatabaseState& state, DeferredWrite write);
// The writes waiting for the connection.
[[nodiscard]] awaitable<std::size_t> deferred_write_count(DatabaseState& state);

// Takes the connection and runs fn on it on the blocking pool: the shape of
// most single operations.
template <class F>
awaitable<std::invoke_result_t<F&, Connection&>> with_database(DatabaseState& state, F fn);

// --- the file ---------------------------------------------------------------

// Creates the parent directory, opens the file, applies the connection
// settings, checks the version, runs the schema script, probes the columns,
// sets the version and settles the rename journal. Blocking.
[[nodiscard]] Result<Connection> open_history_database(const std::filesystem::path& path);
// "PRAGMA user_version" as an unsigned 32-bit integer.
[[nodiscard]] Result<std::uint32_t> read_schema_version(Connection& connection);
[[nodiscard]] Result<void> set_schema_version(Connection& connection);
// Deletes history.db-wal, -shm, -journal, then history.db. Blocking.
[[nodiscard]] Result<void> remove_database_files(const std::filesystem::path& directory);

// --- statement runners --------------------------------------------------------
// Each binds the values to ?1, ?2, ... (the count must match the statement),
// runs the statement and returns the number of rows changed; a statement that
// yields a row is an error.
[[nodiscard]] Result<std::int64_t> db_execute_no_params(Connection& c, std::string_view sql);
[[nodiscard]] Result<std::int64_t> db_execute_text_param(Connection& c, std::string_view sql,
                                                         std::string_view text);
[[nodiscard]] Result<std::int64_t> db_execute_params(Connection& c, std::string_view sql,
                                                     std::span<const SqlValue> values);
// Column 0 of the first row as a 64-bit integer; no row is an error.
[[nodiscard]] Result<std::int64_t> db_query_single_value(Connection& c, std::string_view sql,
                                                         std::span<const SqlValue> values);
// Column 0 of the first row found with ?1 = key, as text; no row is nullopt.
[[nodiscard]] Result<std::optional<std::string>> db_query_optional_text(Connection& c,
                                                                        std::string_view sql,
                                                                        std::string_view key);

// --- templates ----------------------------------------------------------------

// Runs fn() -> Result<T> on the run time's blocking pool and waits for it. A
// task that ends by an exception becomes on_failure(its text). The closure
// handed to the pool holds only a pointer to fn: g++ 12 destroys a callable
// given to Runtime::run_blocking twice when its captures are not trivially
// destructible.
template <class F>
awaitable<std::invoke_result_t<F&>> run_blocking_task(Runtime& runtime, F& fn,
                                                      AppError (*on_failure)(std::string)) {
  using R = std::invoke_result_t<F&>;
  F* task = &fn;
  std::optional<R> result;
  std::optional<std::string> failure;
  try {
    // Wrapped in optional: the pool's completion needs a default-constructible value.
    result = co_await runtime.run_blocking([task]() -> std::optional<R> { return (*task)(); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return R(std::unexpect, on_failure(std::move(*failure)));
  co_return std::move(*result);
}

template <class F>
awaitable<std::invoke_result_t<F&, Connection&>> DatabaseGuard::run(F fn) const {
  Connection* connection = &state_->connection_.value();
  auto task = [connection, &fn] { return fn(*connection); };
  co_return co_await run_blocking_task(state_->runtime(), task, &AppError::database);
}

template <class F>
awaitable<std::invoke_result_t<F&, Connection&>> with_database(DatabaseState& state, F fn) {
  using R = std::invoke_result_t<F&, Connection&>;
  auto guard = co_await database_lock(state);
  if (!guard) co_return R(std::unexpect, guard.error());
  co_return co_await guard->run(std::move(fn));
}

}  // namespace kestrune::database
