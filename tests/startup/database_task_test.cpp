/*
 * Tests the startup step that opens the history database and puts requests awaiting confirmation
 * back in the external input queue. The first four tests feed the task prepared results through
 * DatabaseStartupOps; the last two stop the app, prepare a history.db on disk and start again, so
 * that setup runs the task itself. Either way the outcome is read from the queue, through
 * pending(), and from the captured log.
 */
#include "startup/database_task.h"

#include <gtest/gtest.h>

#include "database/history_db.h"
#include "services/external_input/queue.h"
#include "support/shell_fixture.h"

namespace kestrune {
namespace {

using testing::ShellAppTest;

class DatabaseTaskTest : public ShellAppTest {
 protected:
  void SetUp() override {
    start();
    // Startup has logged by now; clearing leaves the log to what run_task causes.
    log_.clear();
  }
  // Runs the task with a chosen outcome for the open and for the row query. The lambdas hold the
  // results by value, but the coroutine refers to ops, so ops has to live until block_on returns.
  void run_task(Result<void> opened, Result<std::vector<std::string>> rows) {
    DatabaseStartupOps ops;
    ops.open = [opened](App&) -> awaitable<Result<void>> { co_return opened; };
    ops.load_confirming = [rows](App&) -> awaitable<Result<std::vector<std::string>>> {
      co_return rows;
    };
    runtime_->block_on(
        [this, &ops]() -> awaitable<void> { co_await init_database_task(*app_, ops); });
    settle();
  }
  nlohmann::json pending() {
    return services::take_pending_external_inputs(
        *app_->state<services::ExternalInputQueueState>());
  }
};

TEST_F(DatabaseTaskTest, ConfirmingRequestsWaitForThePageInOrder) {
  run_task({}, std::vector<std::string>{R"({"id":"a","url":"https://e.org/1"})",
                                        R"({"id":"b","url":"https://e.org/2"})"});
  auto batch = pending();
  ASSERT_EQ(batch["inputs"].size(), 2u);
  EXPECT_EQ(batch["inputs"][0]["requestId"], "a");
  EXPECT_EQ(batch["inputs"][1]["requestId"], "b");
  EXPECT_TRUE(log_.messages("downloads:").empty());
}

TEST_F(DatabaseTaskTest, ABadRowEndsTheRestoreAndKeepsWhatCameBefore) {
  // The third row is valid, yet only "a" arrives: the restore stops at the first row that does not
  // parse instead of skipping it.
  run_task({}, std::vector<std::string>{R"({"id":"a","url":"u"})", "{broken",
                                        R"({"id":"c","url":"u"})"});
  auto batch = pending();
  ASSERT_EQ(batch["inputs"].size(), 1u);
  EXPECT_EQ(batch["inputs"][0]["requestId"], "a");
  auto errors =
      log_.messages("downloads: pending confirmations could not be restored: Store error: ");
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(DatabaseTaskTest, AFailedOpenIsLoggedAndNothingIsRestored) {
  // The row is valid on purpose, so an empty queue can only come from the failed open.
  run_task(fail(AppError::database("unsupported schema version 99")),
           std::vector<std::string>{R"({"id":"a","url":"u"})"});
  EXPECT_TRUE(log_.contains(
      "database: initialization failed: Database error: unsupported schema version 99"));
  EXPECT_TRUE(pending()["inputs"].empty());
}

TEST_F(DatabaseTaskTest, ALostConnectionIsReportedAsUnavailable) {
  run_task({}, fail(AppError::database("Database is unavailable")));
  EXPECT_TRUE(
      log_.contains("downloads: pending confirmations could not be restored: Database error: "
                    "Database is unavailable"));
}

// The real history.db: only rows awaiting confirmation come back, in the order
// SQLite gives them, and nothing is changed.
TEST_F(DatabaseTaskTest, RestoresConfirmingRowsOfARealHistoryDatabase) {
  // SetUp has already started the app, so it is stopped before the file is prepared for the next
  // start.
  stop();
  const auto dir = tmp_.path() / "data" / kAppIdentifier;
  std::filesystem::create_directories(dir);
  {
    // The block ends the connection's life before start() opens the same file.
    auto c = database::open_history_database(dir / database::kDatabaseFileName);
    ASSERT_TRUE(c) << c.error().text();
    // Row "b" has a usable request, so only its state can keep it out; the empty request of "c" is
    // stored as NULL.
    const std::vector<std::array<std::string, 3>> rows = {
        {"a", "confirming", R"({"id":"a","url":"https://e.org/1"})"},
        {"b", "pending", R"({"id":"b","url":"https://e.org/2"})"},
        {"c", "submitted", ""},
        {"d", "confirming", R"({"id":"d","url":"https://e.org/4","filenameSource":"browser"})"},
    };
    for (const auto& [id, state, request] : rows) {
      const std::vector<database::SqlValue> values = {
          id, "fp-" + id, "000000000000000" + id, state,
          request.empty() ? database::SqlValue(nullptr) : database::SqlValue(request)};
      auto inserted = database::db_execute_params(
          *c,
          "INSERT INTO download_submissions(id,fingerprint,gid,state,request) VALUES "
          "(?1,?2,?3,?4,?5)",
          values);
      ASSERT_TRUE(inserted) << inserted.error().text();
    }
  }
  start();  // setup spawns the real task
  // The task runs in the background, so the test looks at the queue under its lock, without
  // draining it, until "a" and "d" are there.
  ASSERT_TRUE(wait_until([&] {
    auto* q = app_->state<services::ExternalInputQueueState>();
    return q->lock()->pending.size() == 2;
  }));
  auto batch = pending();
  EXPECT_EQ(batch["inputs"][0]["requestId"], "a");
  EXPECT_EQ(batch["inputs"][1]["requestId"], "d");
  EXPECT_EQ(batch["inputs"][1]["filenameSource"], "browser");
  EXPECT_TRUE(log_.messages("database: initialization failed").empty());
  EXPECT_TRUE(log_.messages("downloads:").empty());
}

TEST_F(DatabaseTaskTest, ANewerSchemaIsRefusedAndNothingIsRestored) {
  stop();
  const auto dir = tmp_.path() / "data" / kAppIdentifier;
  std::filesystem::create_directories(dir);
  {
    // Opening once creates the database, so the raised version is all that the next open can
    // object to.
    auto c = database::open_history_database(dir / database::kDatabaseFileName);
    ASSERT_TRUE(c);
    ASSERT_TRUE(database::db_execute_no_params(*c, "PRAGMA user_version = 99"));
  }
  start();
  // The queue is also empty before the task has run, so the logged failure has to come first for
  // the last check to mean anything.
  ASSERT_TRUE(
      wait_until([&] { return !log_.messages("database: initialization failed: ").empty(); }));
  EXPECT_TRUE(pending()["inputs"].empty());
}

}  // namespace
}  // namespace kestrune
