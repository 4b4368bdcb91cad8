/*
 * Covers the bt_selection table, which keeps a policy and a deferred flag for each gid, and the
 * JSON text form in which the policy is stored. The tests write through the async functions on the
 * shared state_ and read back with load(), while a raw connection checks the stored text or plants
 * rows that the insert function would not write. Loading is more than a read: it also deletes rows
 * whose policy cannot be decoded. The last test closes the state first and expects errors instead
 * of results.
 */
#include <gtest/gtest.h>

#include "database/database_fixture.h"
#include "database/selection.h"

namespace kestrune::database {
namespace {

using Policy = MagnetSelectionPolicy;

class SelectionTest : public testing::DatabaseTest {
 protected:
  void SetUp() override { open_database(); }
  // A failed load is reported but does not stop the test; the caller then gets an empty map.
  // EXPECT is used because gtest's fatal assertions need a void function.
  BtSelectionMap load() {
    auto map = run(load_bt_selections(state_));
    EXPECT_TRUE(map.has_value()) << map.error().to_string();
    return map.value_or(BtSelectionMap{});
  }
};

TEST_F(SelectionTest, RowsStartUndeferredAndKeepTheirFirstPolicy) {
  EXPECT_TRUE(load().empty());
  ASSERT_TRUE(run(insert_bt_selection(state_, "g", Policy::Manual)).has_value());
  // The gid already exists, so this succeeds without effect: "g" stays Manual.
  ASSERT_TRUE(run(insert_bt_selection(state_, "g", Policy::DownloadAll)).has_value());
  ASSERT_TRUE(run(insert_bt_selection(state_, "h", Policy::DownloadAll)).has_value());
  EXPECT_EQ(load(),
            (BtSelectionMap{{"g", {Policy::Manual, false}}, {"h", {Policy::DownloadAll, false}}}));

  ASSERT_TRUE(run(set_bt_selection_deferred(state_, "g", true)).has_value());
  // A second insert does not reset the flag either.
  ASSERT_TRUE(run(insert_bt_selection(state_, "g", Policy::Prompt)).has_value());
  EXPECT_EQ(load().at("g"), (BtSelectionRecord{Policy::Manual, true}));

  auto c = raw();
  EXPECT_EQ(count(c, "SELECT deferred FROM bt_selection WHERE gid = 'g'"), 1);
  // The column holds JSON, so the quotes are part of the stored text; a search for the bare word
  // would find nothing.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM bt_selection WHERE policy = '\"download-all\"'"), 1);

  ASSERT_TRUE(run(set_bt_selection_deferred(state_, "g", false)).has_value());
  EXPECT_FALSE(load().at("g").deferred);

  // Rows that do not exist: no effect, no error.
  ASSERT_TRUE(run(set_bt_selection_deferred(state_, "none", true)).has_value());
  ASSERT_TRUE(run(delete_bt_selection(state_, "none")).has_value());
  ASSERT_TRUE(run(delete_bt_selection(state_, "h")).has_value());
  // Only "g" is left: "h" was deleted, and the calls for "none" created no row.
  EXPECT_EQ(load().size(), 1u);
}

TEST_F(SelectionTest, StoredPolicyTextsDecodeByTheJsonRules) {
  struct Row {
    std::string stored;
    std::optional<Policy> expected;  // nullopt: undecodable
  };
  // The text must be one whole JSON value. Blanks around it are fine, and an object with the
  // variant as key and null as value also counts, but a bare word, another letter case, trailing
  // text or a non-null value does not.
  const std::vector<Row> rows = {
      {"\"prompt\"", Policy::Prompt},
      {"\"manual\"", Policy::Manual},
      {"\"download-all\"", Policy::DownloadAll},
      {" \"manual\"\n", Policy::Manual},
      {"{\"manual\": null}", Policy::Manual},
      {"manual", std::nullopt},
      {"\"Manual\"", std::nullopt},
      {"\"everything\"", std::nullopt},
      {"\"manual\" x", std::nullopt},
      {"{\"manual\": 1}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [stored, expected] : rows) {
    SCOPED_TRACE(stored);
    auto decoded = decode_magnet_selection_policy(stored);
    EXPECT_EQ(decoded.has_value(), expected.has_value());
    // Guards the dereference; a mismatch in has_value has been reported just above.
    if (decoded && expected) {
      EXPECT_EQ(*decoded, *expected);
    }
  }
  EXPECT_EQ(decode_magnet_selection_policy("\"everything\"").error(),
            "unknown variant `everything`, expected one of `prompt`, `manual`, `download-all`");
  EXPECT_EQ(encode_magnet_selection_policy(Policy::DownloadAll), "\"download-all\"");
}

TEST_F(SelectionTest, AnUndecodableRowIsSkippedWithAWarningAndDeleted) {
  ASSERT_TRUE(run(insert_bt_selection(state_, "good", Policy::Prompt)).has_value());
  auto c = raw();
  // 'bare' lacks the JSON quotes, 'unknown' is valid JSON but names no policy, and 'spaced'
  // decodes despite its blanks.
  exec(c,
       "INSERT INTO bt_selection (gid, policy, deferred) VALUES ('bare', 'manual', 1),"
       " ('unknown', '\"everything\"', 0), ('spaced', ' \"manual\" ', 1)");
  // Must exist before load() runs, as the warnings are logged during that call.
  testing::CapturedLog logs;
  EXPECT_EQ(load(), (BtSelectionMap{{"good", {Policy::Prompt, false}},
                                    {"spaced", {Policy::Manual, true}}}));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "kestrune_lib::database::selection",
                            "bt_selection:undecodable-row gid=bare error="));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "kestrune_lib::database::selection",
                            "bt_selection:undecodable-row gid=unknown error=unknown variant"));
  // Four rows went in and two were undecodable, so "good" and "spaced" remain. The count uses the
  // raw connection to show that the rows are gone from the table, not just from the returned map.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM bt_selection"), 2);
  // The next load is clean.
  EXPECT_EQ(load().size(), 2u);
}

TEST_F(SelectionTest, EveryOperationNeedsAnOpenDatabase) {
  // SetUp has opened the database, so it is closed here; state_ itself stays usable and the calls
  // return an error.
  run(close_database_state(state_));
  EXPECT_EQ(run(load_bt_selections(state_)).error(), AppError::database("Database is unavailable"));
  EXPECT_EQ(run(insert_bt_selection(state_, "g", Policy::Prompt)).error(),
            AppError::database("Database is unavailable"));
  EXPECT_EQ(run(delete_bt_selection(state_, "g")).error(),
            AppError::database("Database is unavailable"));
}

}  // namespace
}  // namespace kestrune::database
