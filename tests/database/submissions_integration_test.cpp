/*
 * Checks reads from download_submissions: the gid and state for one request id, and the stored
 * requests of all rows that are confirming. Rows are planted with plain SQL over a raw connection
 * and read back through state_ or on_connection. An unknown id, an unknown state word and a closed
 * database each have their own distinct outcome.
 */
#include <gtest/gtest.h>

#include "database/database_fixture.h"
#include "database/submissions.h"

namespace kestrune::database {
namespace {

// Adds no SetUp, so each test chooses when to call open_database; the second has to plant its own
// table first.
class SubmissionsTest : public testing::DatabaseTest {};

TEST_F(SubmissionsTest, RowsAreReadByRequestIdAndAbsentRowsAreNoError) {
  open_database();
  auto c = raw();
  // The two confirming rows differ in their request text, so both can be told apart in the result;
  // the finished ones have no request.
  exec(c,
       "INSERT INTO download_submissions (id, fingerprint, gid, state, request) VALUES"
       " ('r1', 'f', 'g1', 'pending', '{}'), ('r2', 'f', 'g2', 'confirming', '{\"a\":1}'),"
       " ('r3', 'f', 'g3', 'submitted', NULL), ('r4', 'f', 'g4', 'cancelled', NULL),"
       " ('r5', 'f', 'g5', 'confirming', '{\"b\":2}')");
  const std::vector<std::pair<std::string, SubmissionRow>> rows = {
      {"r1", {"g1", SubmissionState::Pending}},
      {"r2", {"g2", SubmissionState::Confirming}},
      {"r3", {"g3", SubmissionState::Submitted}},
      {"r4", {"g4", SubmissionState::Cancelled}},
  };
  for (const auto& [id, expected] : rows) {
    SCOPED_TRACE(id);
    auto row = run(submission_state_by_id(state_, id));
    ASSERT_TRUE(row.has_value()) << row.error().to_string();
    EXPECT_EQ(*row, expected);
  }
  // An unknown id is a success holding no row, so callers can tell it from a failed read.
  EXPECT_EQ(run(submission_state_by_id(state_, "never")).value(), std::nullopt);

  auto confirming = on_connection([](Connection& conn) { return load_confirming_requests(conn); });
  ASSERT_TRUE(confirming.has_value());
  // The query's row order is not relied on. r1 also has a request but is pending, so its '{}' must
  // not appear.
  std::sort(confirming->begin(), confirming->end());
  EXPECT_EQ(*confirming, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));

  run(close_database_state(state_));
  EXPECT_EQ(run(submission_state_by_id(state_, "r1")).error(),
            AppError::database("Database is unavailable"));
}

TEST_F(SubmissionsTest, AStateOutsideTheFourWordsIsAConversionError) {
  // Only a table this program did not create can hold one (the CHECK keeps them out).
  {
    auto c = raw();
    // This table has no CHECK on state, so 'PENDING' gets in; the words are matched by exact case,
    // which makes it unknown. The raw connection closes before the open.
    exec(c,
         "CREATE TABLE download_submissions (id TEXT PRIMARY KEY, fingerprint TEXT NOT NULL,"
         " gid TEXT NOT NULL UNIQUE, state TEXT NOT NULL, request TEXT);"
         "INSERT INTO download_submissions VALUES ('r', 'f', 'g', 'PENDING', NULL);"
         "PRAGMA user_version = 5;");
  }
  open_database();
  auto row = run(submission_state_by_id(state_, "r"));
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().kind(), AppError::Kind::Database);
  // Index 1 is the state, the second column read. The message also lists the accepted words, which
  // the next check looks for.
  EXPECT_TRUE(row.error().text().starts_with("Conversion error from type Text at index: 1"))
      << row.error().text();
  EXPECT_NE(row.error().text().find("pending, confirming, submitted, cancelled"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrune::database
