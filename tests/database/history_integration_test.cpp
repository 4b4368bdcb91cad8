#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>

#include "database/database_fixture.h"
#include "database/history.h"

namespace kestrune::database {
namespace {

using nlohmann::json;
using testing::kUnavailable;

json record(const std::string& gid, json fields = json::object()) {
  json r = {{"gid", gid}, {"name", gid + ".bin"}, {"status", "complete"}};
  r.update(fields);
  return r;
}

class HistoryTest : public testing::DatabaseTest {
 protected:
  void SetUp() override { open_database(); }
  void add(const json& r) { EXPECT_EQ(ok("history_add_record", {{"record", r}}), json(nullptr)); }
  json get(const std::string& gid) { return ok("history_get_record", {{"gid", gid}}); }
  json page(json input) { return ok("history_get_page", {{"input", std::move(input)}}); }
  static std::vector<std::string> gids(const json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["gid"].get<std::string>());
    return out;
  }
};

TEST_F(HistoryTest, UpsertKeepsIdentityAndMergesByTheRules) {
  add(record("g", {{"uri", "http://a/"},
                   {"dir", "/d1"},
                   {"total_length", 10},
                   {"task_type", "uri"},
                   {"added_at", "A1"},
                   {"completed_at", "T1"}}));
  const json first = get("g");
  ASSERT_TRUE(first["id"].is_number_integer());
  ASSERT_TRUE(first["created_at"].is_string());

  // Each row: what is stored next, then the fields expected afterwards.
  struct Step {
    std::string what;
    json stored;
    json expected;
  };
  const std::vector<Step> steps = {
      {"new values replace the old, the first added time stays, complete keeps T1",
       record("g", {{"name", "renamed"},
                    {"uri", "http://b/"},
                    {"dir", "/d2"},
                    {"total_length", 20},
                    {"task_type", "bt"},
                    {"added_at", "A2"},
                    {"completed_at", "T2"}}),
       {{"name", "renamed"},
        {"uri", "http://b/"},
        {"dir", "/d2"},
        {"total_length", 20},
        {"task_type", "bt"},
        {"added_at", "A1"},
        {"completed_at", "T1"}}},
      {"absent values replace with NULL; added_at stays",
       record("g", {{"name", "n"}}),
       {{"uri", nullptr},
        {"dir", nullptr},
        {"total_length", nullptr},
        {"task_type", nullptr},
        {"added_at", "A1"},
        {"completed_at", "T1"}}},
      {"stored as error: the new completion time",
       record("g", {{"status", "error"}, {"completed_at", "T3"}}),
       {{"status", "error"}, {"completed_at", "T3"}}},
      {"error without a completion time clears it",
       record("g", {{"status", "error"}}),
       {{"status", "error"}, {"completed_at", nullptr}}},
      {"complete after error takes the new time",
       record("g", {{"completed_at", "T4"}}),
       {{"status", "complete"}, {"completed_at", "T4"}}},
  };
  for (const auto& [what, stored, expected] : steps) {
    SCOPED_TRACE(what);
    add(stored);
    const json now = get("g");
    EXPECT_EQ(now["id"], first["id"]);
    EXPECT_EQ(now["created_at"], first["created_at"]);
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(now[key], value) << key;
  }
  EXPECT_EQ(ok("history_get_records").size(), 1u);
}

TEST_F(HistoryTest, MetaIsMergedAsAJsonMergePatch) {
  struct Row {
    std::string what;
    json stored_meta;  // null: stored without meta
    json new_meta;     // null: stored again without meta
    json expected;     // the object read back, or null
  };
  const std::vector<Row> rows = {
      {"patch removes nulls and adds keys",
       {{"a", 1}, {"b", 2}},
       {{"b", nullptr}, {"c", 3}},
       {{"a", 1}, {"c", 3}}},
      {"a new NULL keeps the stored text", {{"a", 1}}, nullptr, {{"a", 1}}},
      {"a stored NULL takes the new text", nullptr, {{"z", true}}, {{"z", true}}},
      {"nested objects merge",
       {{"o", {{"x", 1}, {"y", 1}}}},
       {{"o", {{"y", 2}}}},
       {{"o", {{"x", 1}, {"y", 2}}}}},
  };
  int n = 0;
  for (const auto& [what, stored_meta, new_meta, expected] : rows) {
    SCOPED_TRACE(what);
    const std::string gid = "m" + std::to_string(n++);
    add(record(gid, stored_meta.is_null() ? json::object() : json{{"meta", stored_meta.dump()}}));
    add(record(gid, new_meta.is_null() ? json::object() : json{{"meta", new_meta.dump()}}));
    const json meta = get(gid)["meta"];
    ASSERT_TRUE(meta.is_string());
    EXPECT_EQ(json::parse(meta.get<std::string>()), expected);
  }

  // Merging into a stored text that is not JSON fails with SQLite's text.
  auto c = raw();
  exec(c, "UPDATE download_history SET meta = 'oops' WHERE gid = 'm0'");
  EXPECT_EQ(err("history_add_record", {{"record", record("m0", {{"meta", "{}"}})}}),
            json({{"Database", "malformed JSON"}}));
}

TEST_F(HistoryTest, RecordsAreReadBackWithTwelveKeysAndNullsForAbsentValues) {
  add(record("plain"));
  const json r = get("plain");
  EXPECT_EQ(r.size(), 12u);
  EXPECT_TRUE(r["total_length"].is_null());
  EXPECT_TRUE(r["task_type"].is_null());
  EXPECT_TRUE(r["meta"].is_null());
  EXPECT_EQ(get("missing"), json(nullptr));
  EXPECT_EQ(gids(ok("history_get_records")), std::vector<std::string>{"plain"});

  HistoryRecord typed;
  typed.gid = "g";
  typed.name = "n";
  typed.status = "s";
  typed.total_length = 5;
  EXPECT_EQ(write_history_record_json(typed),
            R"({"id":null,"gid":"g","name":"n","uri":null,"dir":null,"total_length":5,)"
            R"("status":"s","task_type":null,"added_at":null,"created_at":null,)"
            R"("completed_at":null,"meta":null})");
}

TEST_F(HistoryTest, AValueOfTheWrongStorageTypeFailsTheList) {
  add(record("g"));
  auto c = raw();
  exec(c, "UPDATE download_history SET added_at = 5 WHERE gid = 'g'");
  EXPECT_EQ(err("history_get_records"),
            json({{"Database", "Invalid column type Integer at index: 8, name: added_at"}}));
}

TEST_F(HistoryTest, StatusFilterOfListsMatchesExactly) {
  add(record("c1"));
  add(record("e1", {{"status", "error"}}));
  add(record("empty", {{"status", ""}}));
  EXPECT_EQ(gids(ok("history_get_records", {{"status", "error"}})), std::vector<std::string>{"e1"});
  EXPECT_EQ(ok("history_get_records", {{"status", nullptr}}).size(), 3u);
  EXPECT_EQ(gids(page({{"status", ""}, {"page", 1}, {"pageSize", 10}})["records"]),
            std::vector<std::string>{"empty"});
}

TEST_F(HistoryTest, PagesClampTheirSizeAndCountEveryMatchingRow) {
  for (int i = 0; i < 120; ++i) {
    char added[32];
    std::snprintf(added, sizeof added, "2024-01-01 00:%02d:%02d", i / 60, i % 60);
    add(record(fmt::format("g{:03}", i), {{"added_at", added}}));
  }
  struct Row {
    std::uint32_t page, page_size;
    std::size_t expected_rows;
    std::string first_gid;
  };
  const std::vector<Row> rows = {
      {1, 0, 1, "g119"},                                             // size 0 counts as 1
      {1, 500, 100, "g119"},                                         // at most 100
      {0, 10, 10, "g119"},                                           // page 0 counts as 1
      {2, 10, 10, "g109"},   {2, 100, 20, "g019"}, {13, 10, 0, ""},  // beyond the end
  };
  for (const auto& [p, size, expected_rows, first_gid] : rows) {
    SCOPED_TRACE(fmt::format("page {} size {}", p, size));
    const json result = page({{"page", p}, {"pageSize", size}});
    EXPECT_EQ(result["total"], 120);
    ASSERT_EQ(result["records"].size(), expected_rows);
    if (expected_rows > 0) {
      EXPECT_EQ(result["records"][0]["gid"], first_gid);
    }
  }
}

TEST_F(HistoryTest, OnlyWhitelistedColumnsSortAndTheDefaultOrderBreaksTies) {
  // Times that look like numbers would be stored as integers (DATETIME has
  // numeric affinity), so these are plain texts.
  add(record("a", {{"name", "b"}, {"added_at", "t1"}}));
  add(record("b", {{"name", "a"}, {"added_at", "t2"}}));
  add(record("c", {{"name", "b"}, {"added_at", "t3"}}));
  add(record("d", {{"name", "a"}, {"completed_at", "t4"}}));  // no added time: completion time
  struct Row {
    json sort_field, sort_order;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {nullptr, nullptr, {"d", "c", "b", "a"}},
      {nullptr, "ascend", {"d", "c", "b", "a"}},  // the direction needs a column
      {"name", "ascend", {"d", "b", "c", "a"}},
      {"name", "descend", {"c", "a", "d", "b"}},
      {"name", nullptr, {"c", "a", "d", "b"}},
      {"added_at", "ascend", {"d", "c", "b", "a"}},     // not sortable
      {"totalLength", "ascend", {"d", "c", "b", "a"}},  // not a column name
      {"Name", "ascend", {"d", "c", "b", "a"}},         // case matters
      {"name; DROP TABLE download_history", "ascend", {"d", "c", "b", "a"}},
  };
  for (const auto& [field, order, expected] : rows) {
    SCOPED_TRACE(field.dump() + " " + order.dump());
    json input = {{"page", 1}, {"pageSize", 10}, {"sortField", field}, {"sortOrder", order}};
    EXPECT_EQ(gids(page(input)["records"]), expected);
  }
  EXPECT_EQ(ok("history_get_records").size(), 4u);
}

TEST_F(HistoryTest, PageArgumentsAreCheckedBeforeAnyDatabaseWork) {
  struct Row {
    json input;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {{{"pageSize", 1}}, "missing field `page`"},
      {{{"page", 1}}, "missing field `pageSize`"},
      {{{"page", -1}, {"pageSize", 1}}, "invalid value: integer `-1`, expected u32"},
      {{{"page", 1.5}, {"pageSize", 1}}, "invalid type: floating point `1.5`, expected u32"},
      {{{"page", 1}, {"pageSize", 4294967296LL}},
       "invalid value: integer `4294967296`, expected u32"},
      {{{"page", 1}, {"pageSize", 1}, {"sortField", 3}},
       "invalid type: integer `3`, expected a string"},
  };
  for (const auto& [input, reason] : rows) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(err("history_get_page", {{"input", input}}),
              json("invalid args `input` for command `history_get_page`: " + reason));
  }
  EXPECT_EQ(page({{"page", 4294967295LL}, {"pageSize", 4294967295LL}})["records"].size(), 0u);
}

TEST_F(HistoryTest, RecordArgumentsAreCheckedBeforeAnyDatabaseWork) {
  run(close_database_state(state_));  // an error would say "unavailable" if the body ran
  struct Row {
    json r;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {{{"gid", "g"}, {"name", "n"}}, "missing field `status`"},
      {{{"gid", 5}, {"name", "n"}, {"status", "s"}},
       "invalid type: integer `5`, expected a string"},
      {record("g", {{"total_length", "5"}}), "invalid type: string \"5\", expected i64"},
      {record("g", {{"meta", json::object()}}), "invalid type: map, expected a string"},
  };
  for (const auto& [r, reason] : rows) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(err("history_add_record", {{"record", r}}),
              json("invalid args `record` for command `history_add_record`: " + reason));
  }
  EXPECT_EQ(err("history_add_record", {{"record", record("g", {{"extra", 1}, {"uri", nullptr}})}}),
            kUnavailable);
}

TEST_F(HistoryTest, ClearingByStatusTakesTheBirthsAlongButNoOtherRows) {
  add(record("c1"));
  add(record("e1", {{"status", "error"}}));
  for (const char* gid : {"c1", "e1", "active"}) {
    ok("history_record_birth", {{"gid", gid}, {"addedAt", "t"}});
  }
  auto c = raw();
  exec(c, "INSERT INTO bt_selection (gid, policy) VALUES ('e1', '\"prompt\"')");

  EXPECT_EQ(ok("history_clear_records", {{"status", "error"}}), json(nullptr));
  EXPECT_EQ(gids(ok("history_get_records")), std::vector<std::string>{"c1"});
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM task_birth"), 2);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM bt_selection"), 1);

  EXPECT_EQ(ok("history_clear_records"), json(nullptr));
  EXPECT_EQ(ok("history_get_records"), json::array());
  EXPECT_EQ(ok("history_load_births"), json::array({json::array({"active", "t"})}));
}

TEST_F(HistoryTest, AFullClearCompactsTheFile) {
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < 40; ++i)
    add(record("g" + std::to_string(i), {{"meta", json{{"pad", big}}.dump()}}));
  auto pages = [&] {
    return on_connection(
               [](Connection& c) { return db_query_single_value(c, "PRAGMA page_count", {}); })
        .value();
  };
  const auto before = pages();
  ok("history_clear_records");
  EXPECT_LT(pages(), before / 10);
}

TEST_F(HistoryTest, AFailedCompactionAfterTheClearIsLoggedAndTheClearReportedDone) {
  add(record("g"));
  // Interrupt the VACUUM, and only it: a trace hook arms a progress handler
  // when that statement starts.
  static std::atomic<bool> armed{false};
  armed = false;
  ASSERT_TRUE(on_connection([](Connection& c) -> Result<void> {
                sqlite3_trace_v2(
                    c.handle(), SQLITE_TRACE_STMT,
                    [](unsigned, void*, void* stmt, void*) -> int {
                      const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
                      if (sql != nullptr && std::string_view(sql) == "VACUUM") armed = true;
                      return 0;
                    },
                    nullptr);
                sqlite3_progress_handler(
                    c.handle(), 1, [](void*) -> int { return armed ? 1 : 0; }, nullptr);
                return {};
              }).has_value());
  testing::CapturedLog logs;
  EXPECT_EQ(ok("history_clear_records"), json(nullptr));
  EXPECT_TRUE(armed);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "kestrune_lib::database::history",
                            "history:vacuum-failed error=Database error: interrupted"));
  on_connection([](Connection& c) -> Result<void> {
    sqlite3_progress_handler(c.handle(), 0, nullptr, nullptr);
    sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
    return {};
  });
  EXPECT_EQ(ok("history_get_records"), json::array());
}

TEST_F(HistoryTest, RemovingStaleRowsTakesOneStatementForTheWholeList) {
  for (const char* gid : {"a", "b", "c"}) add(record(gid));
  ok("history_record_birth", {{"gid", "a"}, {"addedAt", "t"}});
  EXPECT_EQ(ok("history_remove_stale", {{"gids", {"a", "zzz", "c"}}}), json(nullptr));
  EXPECT_EQ(gids(ok("history_get_records")), std::vector<std::string>{"b"});
  // Only the history row goes; the birth stays.
  EXPECT_EQ(ok("history_load_births").size(), 1u);

  EXPECT_EQ(ok("history_remove_record", {{"gid", "b"}}), json(nullptr));
  EXPECT_EQ(ok("history_remove_record", {{"gid", "b"}}), json(nullptr));
  EXPECT_EQ(ok("history_get_records"), json::array());

  run(close_database_state(state_));
  EXPECT_EQ(ok("history_remove_stale", {{"gids", json::array()}}), json(nullptr));
  EXPECT_EQ(err("history_remove_stale", {{"gids", {"a"}}}), kUnavailable);
}

TEST_F(HistoryTest, BirthsKeepTheFirstTimeRecorded) {
  EXPECT_EQ(ok("history_load_births"), json::array());
  EXPECT_EQ(ok("history_record_birth", {{"gid", "g"}, {"addedAt", "first"}}), json(nullptr));
  EXPECT_EQ(ok("history_record_birth", {{"gid", "g"}, {"addedAt", "second"}}), json(nullptr));
  ok("history_record_birth", {{"gid", "h"}, {"addedAt", "2024-05-01T10:00:00.000Z"}});
  EXPECT_EQ(run(get_task_birth(state_, "g")).value(), std::optional<std::string>("first"));
  EXPECT_EQ(run(get_task_birth(state_, "none")).value(), std::nullopt);
  ASSERT_TRUE(run(insert_task_birth(state_, "h", "ignored")).has_value());

  auto births = ok("history_load_births");
  std::sort(births.begin(), births.end());
  EXPECT_EQ(births, json::array({json::array({"g", "first"}),
                                 json::array({"h", "2024-05-01T10:00:00.000Z"})}));

  EXPECT_EQ(ok("history_remove_births", {{"gids", json::array()}}), json(nullptr));
  EXPECT_EQ(ok("history_remove_births", {{"gids", {"g", "g", "nope"}}}), json(nullptr));
  EXPECT_EQ(ok("history_load_births"),
            json::array({json::array({"h", "2024-05-01T10:00:00.000Z"})}));

  EXPECT_EQ(err("history_record_birth", {{"gid", "g"}}),
            json("invalid args `addedAt` for command `history_record_birth`: command "
                 "history_record_birth missing required key addedAt"));
}

TEST_F(HistoryTest, EveryCommandAnswersUnavailableWithoutADatabase) {
  run(close_database_state(state_));
  const std::vector<std::pair<std::string, json>> calls = {
      {"history_get_records", json::object()},
      {"history_get_record", {{"gid", "g"}}},
      {"history_add_record", {{"record", record("g")}}},
      {"history_get_page", {{"input", {{"page", 1}, {"pageSize", 1}}}}},
      {"history_remove_record", {{"gid", "g"}}},
      {"history_clear_records", json::object()},
      {"history_check_integrity", json::object()},
      {"history_load_births", json::object()},
      {"history_record_birth", {{"gid", "g"}, {"addedAt", "t"}}},
      {"history_remove_births", {{"gids", json::array()}}},
      {"database_schema_version", json::object()},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(err(name, args), kUnavailable);
  }
}

}  // namespace
}  // namespace kestrune::database
