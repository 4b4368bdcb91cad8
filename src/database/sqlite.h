#pragma once
// A thin RAII layer over the SQLite C API: a connection with a cache of
// prepared statements, statements with numbered binds and strict column
// readers, and transactions that roll back on every path that does not commit.
//
// A Connection is used by one thread at a time (it is opened without SQLite's
// own mutex); DatabaseState's mutex guarantees that for history.db.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrune::database {

// A value bound to a numbered placeholder (?1, ?2, ...): NULL, an integer or a text.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, std::string>;

// NULL for an absent value.
[[nodiscard]] SqlValue sql_text_or_null(const std::optional<std::string>& v);
[[nodiscard]] SqlValue sql_int_or_null(const std::optional<std::int64_t>& v);

// The texts of the failures this layer reports itself (SQLite's own failures
// carry SQLite's message).
inline constexpr std::string_view kQueryReturnedNoRows = "Query returned no rows";
inline constexpr std::string_view kExecuteReturnedResults =
    "Execute returned results - did you mean to call query?";

class Connection;
namespace detail {
struct StatementCache;
}

// One prepared statement. A cached statement goes back to its connection's
// cache (reset, bindings cleared) when this object dies; an uncached one is
// finalized. Must not outlive its connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Number of placeholders (the highest ?N).
  [[nodiscard]] int parameter_count() const;
  [[nodiscard]] Result<void> bind(int index, const SqlValue& value);
  // Binds values[i] to ?(i+1); the count must equal parameter_count().
  [[nodiscard]] Result<void> bind_all(std::span<const SqlValue> values);
  // Clears the bindings and rewinds, so the statement can run again.
  void reset();

  // true: a row is available; false: the statement is done.
  [[nodiscard]] Result<bool> step();
  // Steps a statement that must not yield rows, rewinds it (bindings kept)
  // and returns the rows changed.
  [[nodiscard]] Result<std::int64_t> execute();

  // --- the current row. Readers are strict: an INTEGER reader refuses a text,
  // a text reader refuses an integer, and a NULL only fits an optional reader.
  [[nodiscard]] int column_count() const;
  [[nodiscard]] std::string_view column_name(int index) const;
  // Index of a result column by name, or an error naming the column.
  [[nodiscard]] Result<int> column_index(std::string_view name) const;
  [[nodiscard]] Result<std::int64_t> column_int64(int index) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> column_optional_int64(int index) const;
  [[nodiscard]] Result<std::string> column_text(int index) const;
  [[nodiscard]] Result<std::optional<std::string>> column_optional_text(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, detail::StatementCache* cache, std::string sql);
  [[nodiscard]] AppError last_error() const;
  [[nodiscard]] AppError column_type_error(int index) const;
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  detail::StatementCache* cache_ = nullptr;  // null for an uncached statement
  std::string sql_;                          // the cache key
};

class Connection {
 public:
  // Opens (creating when asked) the file with the SQLITE_OPEN_* flags given.
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path, int flags);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements separated by semicolons; rows are discarded.
  [[nodiscard]] Result<void> execute_batch(std::string_view sql);
  // A fresh statement, finalized when dropped.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // A statement from the cache (prepared on first use).
  [[nodiscard]] Result<Statement> prepare_cached(std::string_view sql);

  // True while a transaction is open (the connection is not in autocommit mode).
  [[nodiscard]] bool in_transaction() const;
  [[nodiscard]] std::int64_t changes() const;
  [[nodiscard]] sqlite3* handle() const;
  // Finalizes the cached statements and closes the file.
  void close();

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A transaction begun with "BEGIN DEFERRED". Unless commit() succeeded, the
// destructor runs "ROLLBACK" when the connection is still inside a transaction
// (also after a failed COMMIT); a failing rollback is ignored.
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] Result<void> commit();
  // Rolls back now (ignoring a failure of the rollback itself).
  void rollback();

 private:
  explicit Transaction(Connection& c) : connection_(&c) {}
  Connection* connection_;
};

}  // namespace kestrune::database
