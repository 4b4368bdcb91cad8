/*
 * Wraps the SQLite C API so that destructors release the handles and failures come back as Result
 * values. A Connection hands out Statement objects, which the caller binds, steps and reads column
 * by column. A cached Statement keeps a raw pointer to the cache inside its connection's Impl and
 * returns its handle there when it dies, so it has to be gone before that Impl is destroyed.
 * Transaction drives BEGIN, COMMIT and ROLLBACK through execute_batch on a Connection it only
 * points to.
 */
#include "database/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <list>
#include <utility>

namespace kestrune::database {

namespace detail {

// Idle prepared statements, most recently used first. Statements in use are
// taken out, so one SQL text can be in use twice (the second one is prepared
// afresh and the surplus finalized when it comes back).
struct StatementCache {
  static constexpr std::size_t kCapacity = 32;
  std::list<std::pair<std::string, sqlite3_stmt*>> idle;

  // Ownership of the handle passes to the caller, so a second take of the same text finds nothing
  // unless another copy is idle.
  sqlite3_stmt* take(std::string_view sql) {
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (it->first == sql) {
        sqlite3_stmt* stmt = it->second;
        idle.erase(it);
        return stmt;
      }
    }
    return nullptr;
  }

  // Resetting and clearing before parking means the next user starts with every parameter NULL and
  // the idle statement holds no read transaction open.
  void give_back(std::string sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    idle.emplace_front(std::move(sql), stmt);
    // With 32 statements idle, the returned one makes 33, and the loop finalizes the one at the
    // back, the longest unused.
    while (idle.size() > kCapacity) {
      sqlite3_finalize(idle.back().second);
      idle.pop_back();
    }
  }

  void clear() {
    for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
    idle.clear();
  }
};

}  // namespace detail

namespace {

// SQLite's message describes the latest call on the handle, so this must run before another call
// on it.
AppError error_of(sqlite3* db) {
  return AppError::database(sqlite3_errmsg(db));
}

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

SqlValue sql_text_or_null(const std::optional<std::string>& v) {
  if (v) return *v;
  return nullptr;
}

SqlValue sql_int_or_null(const std::optional<std::int64_t>& v) {
  if (v) return *v;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(sqlite3_stmt* stmt, sqlite3* db, detail::StatementCache* cache,
                     std::string sql)
    : stmt_(stmt), db_(db), cache_(cache), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(other.db_),
      cache_(other.cache_),
      sql_(std::move(other.sql_)) {}

// Without the self-move check, release() would give the handle away and leave this object empty.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    cache_ = other.cache_;
    sql_ = std::move(other.sql_);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

// Nulling stmt_ makes a repeated call, or the destructor of a moved-from object, do nothing.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    cache_->give_back(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

AppError Statement::last_error() const {
  return error_of(db_);
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

Result<void> Statement::bind(int index, const SqlValue& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else {
    const auto& text = std::get<std::string>(value);
    // SQLITE_TRANSIENT makes SQLite copy the text, so value may die before the statement runs; the
    // explicit length keeps embedded zero bytes.
    rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return fail(last_error());
  return {};
}

// The count is checked before anything is bound: two values for a query whose highest placeholder
// is ?3 fail with "Got 2, needed 3" and change no binding.
Result<void> Statement::bind_all(std::span<const SqlValue> values) {
  const int needed = parameter_count();
  if (values.size() != static_cast<std::size_t>(needed)) {
    return fail(AppError::database(fmt::format(
        "Wrong number of parameters passed to query. Got {}, needed {}", values.size(), needed)));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto bound = bind(static_cast<int>(i + 1), values[i]);
    if (!bound) return bound;
  }
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement is left reset so that a cached copy can run again.
  auto error = last_error();
  sqlite3_reset(stmt_);
  return fail(std::move(error));
}

Result<std::int64_t> Statement::execute() {
  auto stepped = step();
  if (!stepped) return fail(stepped.error());
  if (*stepped) {
    sqlite3_reset(stmt_);
    return fail(AppError::database(std::string(kExecuteReturnedResults)));
  }
  // SQLite counts the rows of the latest completed INSERT, UPDATE or DELETE on the connection, so
  // the number says nothing about other kinds of statement.
  const auto changed = static_cast<std::int64_t>(sqlite3_changes64(db_));
  // Rewound (bindings kept) so the caller may bind and run it again.
  sqlite3_reset(stmt_);
  return changed;
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

// The match is exact, including case, and the first of several equal names wins.
Result<int> Statement::column_index(std::string_view name) const {
  const int n = column_count();
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == name) return i;
  }
  return fail(AppError::database(fmt::format("Invalid column name: {}", name)));
}

AppError Statement::column_type_error(int index) const {
  return AppError::database(fmt::format("Invalid column type {} at index: {}, name: {}",
                                        type_name(sqlite3_column_type(stmt_, index)), index,
                                        column_name(index)));
}

// SQLite leaves an out-of-range index undefined and would turn text such as "abc" into 0, hence
// both checks before the read.
Result<std::int64_t> Statement::column_int64(int index) const {
  if (index < 0 || index >= column_count()) {
    return fail(AppError::database(fmt::format("Invalid column index: {}", index)));
  }
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return fail(column_type_error(index));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

// Only a NULL in a valid column is handled here; a bad index falls through to column_int64, which
// reports it.
Result<std::optional<std::int64_t>> Statement::column_optional_int64(int index) const {
  if (index >= 0 && index < column_count() && sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
    return std::optional<std::int64_t>();
  }
  auto v = column_int64(index);
  if (!v) return fail(v.error());
  return std::optional<std::int64_t>(*v);
}

Result<std::string> Statement::column_text(int index) const {
  if (index < 0 || index >= column_count()) {
    return fail(AppError::database(fmt::format("Invalid column index: {}", index)));
  }
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return fail(column_type_error(index));
  // The text is fetched before its size, because fetching may convert the encoding and the byte
  // count has to be that of the converted text.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return std::string();
  return std::string(data, static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (index >= 0 && index < column_count() && sqlite3_column_type(stmt_, index) == SQLITE_NULL) {
    return std::optional<std::string>();
  }
  auto v = column_text(index);
  if (!v) return fail(v.error());
  return std::optional<std::string>(std::move(*v));
}

// ---------------------------------------------------------------------------
// Connection

struct Connection::Impl {
  sqlite3* db = nullptr;
  // Lives in Impl on the heap, so its address stays the same for outstanding statements when the
  // Connection is moved.
  detail::StatementCache cache;

  ~Impl() { close(); }
  void close() {
    cache.clear();
    if (db != nullptr) {
      // v2: a statement still alive somewhere keeps the handle as a zombie
      // until it is finalized, instead of failing the close.
      sqlite3_close_v2(db);
      db = nullptr;
    }
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// A failed open can still leave a handle behind; the destructor of impl closes it, after the
// message has been copied out.
Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  auto impl = std::make_unique<Impl>();
  const int rc = sqlite3_open_v2(path.c_str(), &impl->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = impl->db != nullptr ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc);
    return fail(AppError::database(std::move(message)));
  }
  sqlite3_extended_result_codes(impl->db, 1);
  return Connection(std::move(impl));
}

// Statements run in order up to the first failure, and without an open transaction the earlier
// ones stay in effect.
Result<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec wants a terminated string.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(impl_->db, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message != nullptr ? message : sqlite3_errmsg(impl_->db);
    sqlite3_free(message);
    return fail(AppError::database(std::move(error)));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v2(impl_->db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_of(impl_->db));
  }
  // Empty text or a lone comment compiles successfully to no statement, which is caught here so
  // that a Statement from prepare starts with a real handle.
  if (stmt == nullptr) return fail(AppError::database("empty SQL statement"));
  return Statement(stmt, impl_->db, nullptr, {});
}

// Lookup goes by the exact text, so queries differing only in spacing are cached separately.
Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (sqlite3_stmt* cached = impl_->cache.take(sql)) {
    return Statement(cached, impl_->db, &impl_->cache, std::string(sql));
  }
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  // Takes the handle out of the uncached wrapper, whose destructor would otherwise finalize it
  // while the new Statement uses it.
  sqlite3_stmt* stmt = std::exchange(fresh->stmt_, nullptr);
  return Statement(stmt, impl_->db, &impl_->cache, std::string(sql));
}

bool Connection::in_transaction() const {
  return impl_ && impl_->db != nullptr && sqlite3_get_autocommit(impl_->db) == 0;
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(impl_->db);
}

sqlite3* Connection::handle() const {
  return impl_ ? impl_->db : nullptr;
}

void Connection::close() {
  if (impl_) impl_->close();
}

// ---------------------------------------------------------------------------
// Transaction

Result<Transaction> Transaction::begin(Connection& connection) {
  // DEFERRED takes no lock until the first read or write. SQLite refuses a BEGIN inside an open
  // transaction, so these cannot be nested.
  auto begun = connection.execute_batch("BEGIN DEFERRED");
  if (!begun) return fail(begun.error());
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  rollback();
}

// A failed COMMIT, for instance on a busy database, can leave the transaction open, so it is
// rolled back and the COMMIT's own error is returned. Either outcome ends the object, and another
// commit() reports "transaction already finished".
Result<void> Transaction::commit() {
  if (connection_ == nullptr) return fail(AppError::database("transaction already finished"));
  auto committed = connection_->execute_batch("COMMIT");
  if (!committed) {
    rollback();
    return committed;
  }
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (connection_ == nullptr) return;
  // Some errors, such as a full disk, can make SQLite roll back by itself, and then a ROLLBACK
  // would only fail.
  if (connection_->in_transaction()) {
    (void)connection_->execute_batch("ROLLBACK");
  }
  connection_ = nullptr;
}

}  // namespace kestrune::database
