/*
 * Writes submission rows into a test's database and reads submission and selection rows back, so
 * that tests can check stored state apart from command replies. The helpers block the calling
 * thread on the runtime until the database work is done, so a planted row is in place when the
 * call returns. Database errors are recorded as test failures here, and the readers then return an
 * empty value.
 */
#pragma once
// Planting and reading download_submissions and bt_selection rows of a real
// history.db for the submission tests.

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>

#include "app/runtime.h"
#include "database/history_db.h"
#include "database/selection.h"
#include "services/downloads/submission.h"

namespace kestrune::testing {

// The request is optional because its column may be NULL, which is how tests see that the stored
// browser request was dropped.
struct SubmissionRowView {
  std::string gid;
  std::string state;
  std::optional<std::string> request;
};

// A row as POST /add leaves it: pending, or moved on to `state` with `request`.
inline void plant_submission(Runtime& runtime, database::DatabaseState& db, const std::string& id,
                             const std::string& gid, const std::string& state = "pending",
                             const std::optional<std::string>& request = std::nullopt) {
  auto planted =
      runtime.block_on(database::with_database(db, [&](database::Connection& c) -> Result<void> {
        // The fingerprint is derived from the id, so rows planted under different ids differ in it
        // too.
        if (auto inserted = downloads::insert_submission_row(c, id, "fp-" + id, gid); !inserted) {
          return inserted;
        }
        if (state == "pending") return {};
        // The order of the array must match ?1, ?2 and ?3 in the statement below.
        const std::array<database::SqlValue, 3> values{id, state,
                                                       database::sql_text_or_null(request)};
        auto updated = database::db_execute_params(
            c, "UPDATE download_submissions SET state=?2,request=?3 WHERE id=?1", values);
        if (!updated) return fail(updated.error());
        return {};
      }));
  // A fatal assertion in a helper leaves the helper, not the test that called it.
  ASSERT_TRUE(planted.has_value()) << planted.error().to_string();
}

inline std::optional<SubmissionRowView> read_submission(Runtime& runtime,
                                                        database::DatabaseState& db,
                                                        const std::string& id) {
  auto row = runtime.block_on(database::with_database(
      db, [&](database::Connection& c) -> Result<std::optional<SubmissionRowView>> {
        auto stmt =
            c.prepare_cached("SELECT gid,state,request FROM download_submissions WHERE id=?1");
        if (!stmt) return fail(stmt.error());
        if (auto bound = stmt->bind(1, id); !bound) return fail(bound.error());
        auto more = stmt->step();
        if (!more) return fail(more.error());
        if (!*more) return std::optional<SubmissionRowView>();
        SubmissionRowView view;
        view.gid = stmt->column_text(0).value();
        view.state = stmt->column_text(1).value();
        view.request = stmt->column_optional_text(2).value();
        return std::optional<SubmissionRowView>(std::move(view));
      }));
  EXPECT_TRUE(row.has_value()) << row.error().to_string();
  // Both a missing row and a failed read give nullopt; the failed read has already been recorded
  // above.
  return row ? *row : std::nullopt;
}

// gid -> policy name of every bt_selection row.
inline std::map<std::string, std::string> selection_rows(Runtime& runtime,
                                                         database::DatabaseState& db) {
  auto rows = runtime.block_on(database::load_bt_selections(db));
  EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
  std::map<std::string, std::string> out;
  if (!rows) return out;
  for (const auto& [gid, record] : *rows) {
    out[gid] = std::string(database::magnet_selection_policy_name(record.policy));
  }
  return out;
}

}  // namespace kestrune::testing
