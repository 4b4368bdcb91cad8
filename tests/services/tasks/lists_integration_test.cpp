// Task lists and items through the commands, against the scripted engine with
// a real history.db for the selection annotation; history records as tasks.

#include <gtest/gtest.h>

#include "services/tasks/lists.h"
#include "services/tasks/task_fixture.h"
#include "support/captured_log.h"

namespace kestrune::tasks {
namespace {

using nlohmann::json;
using testing::engine_task;
using testing::pending_bt_task;
using testing::ScriptedReply;

class TaskListTest : public testing::TaskServiceTest {
 protected:
  // Every test starts with an open database and empty preferences. The test of lists without a
  // database closes it itself.
  TaskListTest() {
    open_database();
    set_preferences(json::object());
  }
  // Keeps the order and any duplicates, so comparing the result checks the order of the list as
  // well as the filter.
  static std::vector<std::string> gids(const json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["gid"]);
    return out;
  }
};

TEST_F(TaskListTest, EachTypeReadsItsListAndLeavesHiddenTasksOut) {
  engine_.on("aria2.tellActive",
             ScriptedReply::result(
                 json::array({engine_task("a1", "active"), engine_task("probe", "active")})));
  engine_.on("aria2.tellWaiting",
             ScriptedReply::result(
                 json::array({engine_task("w1", "waiting"), engine_task("m1", "paused")})));
  engine_.on("aria2.tellStopped",
             ScriptedReply::result(
                 json::array({engine_task("s1", "complete"), engine_task("probe2", "error")})));
  // The engine goes on reporting both probes, so it is the command that has to drop them. "m1" is
  // only marked as a media task and stays in the lists.
  run(set_hidden_task(state().policy, "probe", true));
  run(set_hidden_task(state().policy, "probe2", true));
  run(set_media_task(state().policy, "m1", true));

  // The order is active, waiting, stopped, each in the engine's own order.
  EXPECT_EQ(gids(ok("aria2_fetch_task_list", {{"type", "all"}})),
            (std::vector<std::string>{"a1", "w1", "m1", "s1"}));
  // Type "active" also takes in the waiting list, with its paused tasks, but not the stopped one.
  EXPECT_EQ(gids(ok("aria2_fetch_task_list", {{"type", "active"}})),
            (std::vector<std::string>{"a1", "w1", "m1"}));
  auto waiting = ok("aria2_fetch_task_list", {{"type", "waiting"}});
  EXPECT_EQ(gids(waiting), (std::vector<std::string>{"w1", "m1"}));
  // A missing key would read as null, which does not equal false, so this also shows that the
  // field is written for ordinary tasks.
  EXPECT_EQ(waiting[0]["selectionManaged"], false);
  // The media mark on "m1" is what turns this on.
  EXPECT_EQ(waiting[1]["selectionManaged"], true);
  // "done" and even an empty type read the stopped list, just as "stopped" does.
  for (const char* type : {"stopped", "done", ""}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(gids(ok("aria2_fetch_task_list", {{"type", type}})), std::vector<std::string>{"s1"});
  }
  // Unlike type "active" above, this command leaves the waiting list out.
  EXPECT_EQ(gids(ok("aria2_fetch_active_task_list")), std::vector<std::string>{"a1"});
  // A hidden task is still readable by its gid.
  engine_.on("aria2.tellStatus", ScriptedReply::result(engine_task("probe", "active")));
  auto item = ok("aria2_fetch_task_item", {{"gid", "probe"}});
  EXPECT_EQ(item["gid"], "probe");
  EXPECT_EQ(item["selectionManaged"], false);
  EXPECT_EQ(item["selectionPrompt"], false);
}

TEST_F(TaskListTest, TheLimitIsTheEnginesNum) {
  engine_.on("aria2.tellWaiting", ScriptedReply::result(json::array()));
  engine_.on("aria2.tellStopped", ScriptedReply::result(json::array()));
  ok("aria2_fetch_task_list", {{"type", "waiting"}});
  // A null limit means the same as none: offset 0 and 1000 tasks.
  ok("aria2_fetch_task_list", {{"type", "stopped"}, {"limit", nullptr}});
  // Zero is a real limit and reaches the engine as 0; it does not fall back to 1000.
  ok("aria2_fetch_task_list", {{"type", "stopped"}, {"limit", 0}});
  EXPECT_EQ(engine_.requests_for("aria2.tellWaiting")[0].params, json::array({0, 1000}));
  EXPECT_EQ(engine_.requests_for("aria2.tellStopped")[0].params, json::array({0, 1000}));
  EXPECT_EQ(engine_.requests_for("aria2.tellStopped")[1].params, json::array({0, 0}));

  // Negative, fractional and text limits are refused. The error is a plain string, whereas an
  // engine error is an object under "Rpc".
  for (const json& bad : {json(-1), json(1.5), json("10")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_TRUE(err("aria2_fetch_task_list", {{"type", "waiting"}, {"limit", bad}}).is_string());
  }
  // The limit may be left out, but the type may not.
  EXPECT_TRUE(err("aria2_fetch_task_list", json::object()).is_string());
  // Still the one request from the first call, so the bad limits were refused before the engine
  // was asked.
  EXPECT_EQ(engine_.requests_for("aria2.tellWaiting").size(), 1u);
}

TEST_F(TaskListTest, ActiveWithoutTasksIsAnEmptyArray) {
  // Both lists are scripted empty because type "active" joins the two. The result must be an empty
  // array, not null.
  engine_.on("aria2.tellActive", ScriptedReply::result(json::array()));
  engine_.on("aria2.tellWaiting", ScriptedReply::result(json::array()));
  EXPECT_EQ(ok("aria2_fetch_task_list", {{"type", "active"}}), json::array());
}

TEST_F(TaskListTest, PendingTorrentsCarryThePromptAndListsStillShowTasksWithoutDatabase) {
  engine_.on("aria2.tellWaiting",
             ScriptedReply::result(json::array({pending_bt_task("bt", "paused")})));
  auto list = ok("aria2_fetch_task_list", {{"type", "waiting"}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["selectionPrompt"], true);

  // Without the history the engine's tasks still show, unannotated; said once.
  run(database::close_database_state(*db_));
  // Starts after the list that succeeded, so it holds only what the calls without a database log.
  testing::CapturedLog logs;
  // Each round lists the same task again. Losing the history costs the prompt flag, not the task,
  // and the three rounds together may log one message.
  for (int i = 0; i < 3; ++i) {
    list = ok("aria2_fetch_task_list", {{"type", "waiting"}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["gid"], "bt");
    EXPECT_EQ(list[0]["selectionPrompt"], false);
  }
  EXPECT_EQ(logs.messages("tasks:list-without-selection").size(), 1u);
  // The active list makes no annotation and needs no database.
  engine_.on("aria2.tellActive", ScriptedReply::result(json::array()));
  EXPECT_EQ(ok("aria2_fetch_active_task_list"), json::array());
}

TEST_F(TaskListTest, PeersAreAskedOnlyForBitTorrentTasks) {
  engine_.on("aria2.tellStatus", ScriptedReply::result(engine_task("u1", "active")));
  auto plain = ok("aria2_fetch_task_item_with_peers", {{"gid", "u1"}});
  // The field is present even for a plain download, so callers can read it without checking the
  // kind of task.
  EXPECT_EQ(plain["peers"], json::array());
  EXPECT_EQ(engine_.requests_for("aria2.getPeers").size(), 0u);

  const json peers = json::array({{{"ip", "127.0.0.1"}, {"port", "6881"}}});
  // An empty `bittorrent` object is enough: its presence decides whether peers are asked for, not
  // its contents.
  engine_.on("aria2.tellStatus",
             ScriptedReply::result(engine_task("b1", "active", {{"bittorrent", json::object()}})));
  engine_.on("aria2.getPeers", ScriptedReply::result(peers));
  auto bt = ok("aria2_fetch_task_item_with_peers", {{"gid", "b1"}});
  EXPECT_EQ(bt["peers"], peers);
  EXPECT_EQ(bt["gid"], "b1");
  EXPECT_EQ(engine_.requests_for("aria2.getPeers")[0].params, json::array({"b1"}));

  // The task itself can still be read here, but the failed peer request fails the whole command;
  // it does not turn into an empty peer list.
  engine_.on("aria2.getPeers", ScriptedReply::error(1, "No peer data is available"));
  EXPECT_EQ(err("aria2_fetch_task_item_with_peers", {{"gid", "b1"}})["Rpc"]["message"],
            "No peer data is available");
}

TEST(HistoryTaskTest, AHistoryRecordBecomesATaskWithItsFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> meta;
    std::vector<std::pair<std::string, std::string>> files;  // path, selected
  };
  // Meta that is absent, unparsable or of the wrong shape gives no files and no error. Inside a
  // valid array each element counts: the object and the bare 7 give two files, the second with an
  // empty path and "true". A path that is not text also becomes empty, and such a `selected`
  // becomes "true".
  const std::vector<Case> cases{
      {"no meta", std::nullopt, {}},
      {"not JSON", "{oops", {}},
      {"files a number", R"({"files":5})", {}},
      {"a file and a bare number",
       R"({"files":[{"path":"/d/a.iso","selected":"false"},7]})",
       {{"/d/a.iso", "false"}, {"", "true"}}},
      {"path and selected not text", R"({"files":[{"path":1,"selected":true}]})", {{"", "true"}}},
  };
  for (const auto& [name, meta, files] : cases) {
    SCOPED_TRACE(name);
    database::HistoryRecord record;
    record.gid = "h1";
    record.status = "complete";
    record.dir = "/d";
    record.meta = meta;
    auto task = task_from_history_record(record);
    EXPECT_EQ(task.gid, "h1");
    EXPECT_EQ(task.status, "complete");
    EXPECT_EQ(task.dir, "/d");
    EXPECT_FALSE(task.bittorrent.has_value());
    // Stops the test on a wrong count, since the loop below indexes both vectors by the same `i`.
    ASSERT_EQ(task.files.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(task.files[i].path, files[i].first);
      EXPECT_EQ(task.files[i].selected, files[i].second);
      // The index stays empty; it is not made up from the position in the array.
      EXPECT_EQ(task.files[i].index, "");
      EXPECT_FALSE(task.files[i].priority.has_value());
    }
  }
  // Neither `dir` nor `meta` is set here. The missing directory becomes empty text.
  database::HistoryRecord bare;
  bare.gid = "h2";
  bare.status = "error";
  EXPECT_EQ(task_from_history_record(bare).dir, "");
}

}  // namespace
}  // namespace kestrune::tasks
