/*
 * Exercises the SQLite wrapper: the query runners, the typed column readers, transactions and the
 * statement cache. Each test gets its own in-memory database holding an empty table t, so no rows
 * carry over between tests. Failures come back as values, and several tests pin their exact text.
 * Others check what a failed or unfinished step leaves behind, such as a rolled-back transaction
 * or a statement that can run again.
 */
#include "database/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "database/history_db.h"

namespace kestrune::database {
namespace {

// An in-memory database lives only as long as its connection, so the connection is moved out to
// the caller, not reopened.
Connection memory() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// A failed query yields -1, which no COUNT(*) can return, so it cannot pass for a real result.
std::int64_t count(Connection& c, std::string_view sql) {
  auto v = db_query_single_value(c, sql, {});
  EXPECT_TRUE(v.has_value()) << v.error().to_string();
  return v.value_or(-1);
}

class SqliteTest : public ::testing::Test {
 protected:
  // Constructors cannot use gtest's fatal assertions, hence EXPECT. Foreign keys are switched on
  // here because the failed-commit test depends on them.
  SqliteTest() : c_(memory()) {
    EXPECT_TRUE(c_.execute_batch("PRAGMA foreign_keys=ON;"
                                 "CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, s TEXT);")
                    .has_value());
  }
  Connection c_;
};

TEST_F(SqliteTest, RunnersCheckThePlaceholderCountBeforeRunning) {
  const SqlValue one[] = {std::string("a")};
  // Two placeholders but one value: without the check SQLite would treat the unbound ?2 as NULL
  // and insert the row.
  auto r = db_execute_params(c_, "INSERT INTO t(k, n) VALUES (?1, ?2)", one);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            AppError::database("Wrong number of parameters passed to query. Got 1, needed 2"));
  EXPECT_EQ(count(c_, "SELECT COUNT(*) FROM t"), 0);

  // Numbered placeholders may repeat; the count is the highest number.
  const SqlValue two[] = {std::string("a"), std::int64_t{7}};
  // ?1 fills both k and s, so three columns need only two values. The result is the number of rows
  // changed.
  auto ok = db_execute_params(c_, "INSERT INTO t(k, n, s) VALUES (?1, ?2, ?1)", two);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(*ok, 1);
}

TEST_F(SqliteTest, ExecuteRefusesAStatementThatYieldsRows) {
  auto r = db_execute_no_params(c_, "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), kExecuteReturnedResults);
  // The cached statement is still usable afterwards.
  EXPECT_EQ(count(c_, "SELECT 1"), 1);
}

TEST_F(SqliteTest, SqliteFailuresCarrySqlitesMessage) {
  auto r = db_execute_no_params(c_, "INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AppError::database("no such table: missing"));
  // t is empty here. A single-value query without a row is an error, which keeps it apart from a
  // row whose value is NULL.
  auto none = db_query_single_value(c_, "SELECT n FROM t", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), kQueryReturnedNoRows);
}

TEST_F(SqliteTest, ColumnReadersAreStrictAboutStorageTypes) {
  ASSERT_TRUE(
      c_.execute_batch("INSERT INTO t VALUES ('a', NULL, '5'), ('b', 5, NULL)").has_value());
  // Sorting by k fixes which row comes first: 'a' with a NULL n, then 'b' with a NULL s. Column
  // indexes start at 0, so n is 1 and s is 2.
  auto stmt = c_.prepare("SELECT k, n, s FROM t ORDER BY k");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_optional_int64(1).value(), std::nullopt);
  EXPECT_EQ(stmt->column_int64(1).error().text(), "Invalid column type Null at index: 1, name: n");
  // SQLite's own integer accessor would turn the text '5' into 5; this reader refuses any storage
  // type but integer.
  EXPECT_EQ(stmt->column_int64(2).error().text(), "Invalid column type Text at index: 2, name: s");
  EXPECT_EQ(stmt->column_text(2).value(), "5");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_text(1).error().text(),
            "Invalid column type Integer at index: 1, name: n");
  EXPECT_EQ(stmt->column_optional_text(2).value(), std::nullopt);
  EXPECT_EQ(stmt->column_index("s").value(), 2);
  EXPECT_FALSE(stmt->column_index("nope").has_value());
  // After the last row, step() succeeds with false; it is not an error.
  EXPECT_FALSE(stmt->step().value());
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::begin(c_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db_execute_no_params(c_, "INSERT INTO t(k) VALUES ('dropped')").has_value());
    EXPECT_TRUE(c_.in_transaction());
  }
  // tx went out of scope without a commit, and its destructor rolled the insert back.
  EXPECT_FALSE(c_.in_transaction());
  EXPECT_EQ(count(c_, "SELECT COUNT(*) FROM t"), 0);

  {
    auto tx = Transaction::begin(c_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db_execute_no_params(c_, "INSERT INTO t(k) VALUES ('kept')").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(count(c_, "SELECT COUNT(*) FROM t"), 1);
}

TEST_F(SqliteTest, FailedCommitLeavesNoOpenTransaction) {
  // A deferred foreign key is only checked at COMMIT, which then fails and
  // leaves the transaction open unless someone rolls it back.
  ASSERT_TRUE(c_.execute_batch("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                               "CREATE TABLE child (p INTEGER REFERENCES parent(id)"
                               " DEFERRABLE INITIALLY DEFERRED);")
                  .has_value());
  auto tx = Transaction::begin(c_);
  ASSERT_TRUE(tx.has_value());
  // 42 has no parent row, yet the insert succeeds because the check is put off until COMMIT.
  ASSERT_TRUE(db_execute_no_params(c_, "INSERT INTO child VALUES (42)").has_value());
  auto committed = tx->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error(), AppError::database("FOREIGN KEY constraint failed"));
  // tx is still in scope, so the rollback was done by the failed commit() itself, not by the
  // destructor.
  EXPECT_FALSE(c_.in_transaction());
  EXPECT_EQ(count(c_, "SELECT COUNT(*) FROM child"), 0);
  // And the next transaction begins normally.
  EXPECT_TRUE(Transaction::begin(c_).has_value());
}

TEST_F(SqliteTest, CachedStatementsAreReusedAndMayBeInUseTwice) {
  const std::string_view sql = "SELECT COUNT(*) FROM t WHERE k = ?1";
  sqlite3_stmt* first_handle = nullptr;
  {
    auto a = c_.prepare_cached(sql);
    ASSERT_TRUE(a.has_value());
    auto b = c_.prepare_cached(sql);  // a is in use: a second copy is prepared
    ASSERT_TRUE(b.has_value());
    ASSERT_TRUE(a->bind(1, std::string("x")).has_value());
    ASSERT_TRUE(b->bind(1, std::string("y")).has_value());
    // COUNT(*) gives one row even for an empty table, so step() is true for both. Each copy has
    // its own binding and position.
    ASSERT_TRUE(a->step().value());
    ASSERT_TRUE(b->step().value());
    // Passing nullptr asks SQLite for the first statement prepared on this connection. The handle
    // is only compared with null later, not dereferenced.
    first_handle = sqlite3_next_stmt(c_.handle(), nullptr);
  }
  // Both went back to the cache reset, bindings cleared; the next use finds one.
  auto again = c_.prepare_cached(sql);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->step().value());
  // k = NULL is not true for any row, so the count is 0.
  EXPECT_EQ(again->column_int64(0).value(), 0);  // ?1 unbound is NULL
  EXPECT_NE(first_handle, nullptr);
}

}  // namespace
}  // namespace kestrune::database
