// Pausing, resuming and deleting against the scripted engine, for what a real
// aria2c cannot be made to show on demand: hidden tasks beside waiting ones,
// pending file choices, media tasks awaiting a track choice, refused
// sub-calls, a BitTorrent recheck before a resume, and a task that never
// finishes its removal.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "database/history.h"
#include "database/history_db.h"
#include "database/selection.h"
#include "services/tasks/deletion.h"
#include "services/tasks/pause.h"
#include "services/tasks/task_fixture.h"

namespace kestrune::tasks {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::engine_task;
using testing::ScriptedReply;
using testing::ScriptedRequest;
namespace stdfs = std::filesystem;

// Scripts the engine's answers method by method, then checks both what a command replies and which
// requests reached the engine. The base fixture starts with the database closed, so tests that
// need selection or history rows call open_database() first. Marks for hidden tasks, media tasks
// and pending deletions sit in state().policy, deferred file choices in the database, and missing
// files in the file monitor; tests set these up directly and read them back after the command.
// Handlers can be registered again midway to change the engine's behaviour, and clear_requests()
// limits later request checks to what follows it.
class TaskOpsTest : public testing::TaskServiceTest {
 protected:
  // Leaves the three task lists empty, so a gid looked up by a command is found in none of them
  // and only the database can know it.
  void no_tasks() {
    engine_.on("aria2.tellActive", ScriptedReply::result(json::array()));
    engine_.on("aria2.tellWaiting", ScriptedReply::result(json::array()));
    engine_.on("aria2.tellStopped", ScriptedReply::result(json::array()));
  }
  // Loads the whole table and picks one row; nullopt means that the gid has no row, which differs
  // from a row that is not deferred.
  std::optional<database::BtSelectionRecord> selection(const std::string& gid) {
    auto rows = run(database::load_bt_selections(*db_));
    EXPECT_TRUE(rows.has_value());
    auto it = rows->find(gid);
    if (it == rows->end()) return std::nullopt;
    return it->second;
  }
  void add_selection(const std::string& gid, bool deferred = false) {
    ASSERT_TRUE(
        run(database::insert_bt_selection(*db_, gid, database::MagnetSelectionPolicy::Prompt)));
    // Inserting takes only the policy, so the deferred mark needs a second write.
    if (deferred) {
      ASSERT_TRUE(run(database::set_bt_selection_deferred(*db_, gid, true)));
    }
  }
  // The sub-calls of the last multicall that holds `method`.
  std::vector<std::string> multicall_gids(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& r : engine_.requests_for("system.multicall")) {
      std::vector<std::string> gids;
      for (const auto& call : r.params[0]) {
        if (call["methodName"] == method) gids.push_back(call["params"][0]);
      }
      // Later multicalls without the method, such as polls of the task lists, must not erase the
      // gids already found.
      if (!gids.empty()) out = gids;
    }
    return out;
  }
};

// --- pause ---------------------------------------------------------------------------

TEST_F(TaskOpsTest, PausingOneTaskDefersItsSelectionAndOnlyForceTouchesTheMediaSet) {
  // No database: nothing is paused.
  auto refused = err("aria2_pause", {{"gid", "g1"}});
  EXPECT_EQ(refused, json({{"Database", "Database is unavailable"}}));
  // The database is checked before the engine is asked, so a closed database leaves the task
  // running.
  EXPECT_TRUE(engine_.requests_for("aria2.pause").empty());

  open_database();
  add_selection("g1");
  run(set_media_task(state().policy, "g1", true));
  engine_.on("aria2.pause", ScriptedReply::result("g1"));
  engine_.on("aria2.forcePause", ScriptedReply::result("g1"));
  EXPECT_EQ(ok("aria2_pause", {{"gid", "g1"}}), "g1");
  // Pausing marks the row as deferred; the media mark survives a plain pause and is dropped only
  // by the forced one below.
  EXPECT_TRUE(selection("g1")->deferred);
  EXPECT_TRUE(run(is_media_task(state().policy, "g1")));
  EXPECT_EQ(ok("aria2_force_pause", {{"gid", "g1"}}), "g1");
  EXPECT_FALSE(run(is_media_task(state().policy, "g1")));
  // A gid without a row is simply paused.
  EXPECT_EQ(ok("aria2_pause", {{"gid", "g2"}}), "g1");
  // The pause creates no row. The "g1" returned for g2 is the scripted engine's fixed answer,
  // which the command passes on instead of echoing its argument.
  EXPECT_FALSE(selection("g2").has_value());
}

TEST_F(TaskOpsTest, PauseAllWithoutHiddenTasksPausesEverythingAtOnce) {
  open_database();
  add_selection("a");
  add_selection("b");
  run(set_media_task(state().policy, "m", true));
  no_tasks();
  engine_.on("aria2.forcePauseAll", ScriptedReply::result("OK"));
  EXPECT_EQ(ok("aria2_force_pause_all"), "OK");
  EXPECT_EQ(engine_.requests_for("aria2.forcePauseAll").size(), 1u);
  // The engine lists neither a nor b, yet both rows are deferred: an engine-wide pause marks the
  // stored rows without matching them against the task lists.
  EXPECT_TRUE(selection("a")->deferred);
  EXPECT_TRUE(selection("b")->deferred);
  // The media set is emptied as a whole, including "m", which the engine does not list either.
  EXPECT_TRUE(run(media_tasks(state().policy)).empty());
}

TEST_F(TaskOpsTest, PauseAllBesideAHiddenTaskWaitsOnlyForTheTasksItPaused) {
  open_database();
  run(set_hidden_task(state().policy, "hidden", true));
  // Three handlers share this flag while the test thread is blocked inside ok(), so it is atomic.
  std::atomic<bool> paused{false};
  // The hidden task stays active throughout, and the visible one moves from this list to the
  // waiting list once it is paused, as aria2 lists paused tasks there.
  engine_.on("aria2.tellActive", [&](const ScriptedRequest&) {
    json list = json::array({engine_task("hidden", "active")});
    if (!paused) list.push_back(engine_task("visible", "active"));
    return ScriptedReply::result(list);
  });
  // A waiting task stays waiting: only active visible tasks are paused one by one.
  engine_.on("aria2.tellWaiting", [&](const ScriptedRequest&) {
    json list = json::array({engine_task("queued", "waiting")});
    if (paused) list.push_back(engine_task("visible", "paused"));
    return ScriptedReply::result(list);
  });
  engine_.on("aria2.forcePause", [&](const ScriptedRequest& r) {
    paused = true;
    return ScriptedReply::result(r.params[0]);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("aria2_force_pause_all"), "OK");
  // The hidden task stays active and the queued one stays waiting for good, so a wait that
  // included either could end only by timing out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(multicall_gids("aria2.forcePause"), std::vector<std::string>{"visible"});
  // An engine-wide pause would also stop the hidden task, so its presence forces the task-by-task
  // route.
  EXPECT_TRUE(engine_.requests_for("aria2.forcePauseAll").empty());
}

TEST_F(TaskOpsTest, PauseAllReportsTheFirstRefusedSubCallAndTimesOutOnTasksThatKeepRunning) {
  open_database();
  run(set_hidden_task(state().policy, "hidden", true));
  // With three tasks the refusal falls in the middle, so the error has to be matched to its gid by
  // position and cannot simply name the first or last one.
  engine_.on("aria2.tellActive", ScriptedReply::result(json::array({engine_task("v1", "active"),
                                                                    engine_task("v2", "active"),
                                                                    engine_task("v3", "active")})));
  engine_.on("aria2.tellWaiting", ScriptedReply::result(json::array()));
  engine_.on("aria2.forcePause", [](const ScriptedRequest& r) {
    if (r.params[0] == "v2") return ScriptedReply::error(1, "cannot pause v2");
    return ScriptedReply::result(r.params[0]);
  });
  // No gid selects all tasks, and the final true asks for the forced pause.
  auto refused = run(pause_tasks(db_, state(), std::nullopt, true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Failed to pause task v2: cannot pause v2");

  // The engine now accepts each pause, but tellActive still lists v1 to v3 as active, so the
  // condition the wait looks for does not come true.
  engine_.on("aria2.forcePause",
             [](const ScriptedRequest& r) { return ScriptedReply::result(r.params[0]); });
  // The small limits replace the default wait, so the timeout is reached within milliseconds.
  auto timed_out = run(force_pause_all(db_, state(), PauseAllWait{3, 1ms}));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), AppError::aria2("Timed out while waiting for all tasks to pause"));

  // With a hidden task and nothing active: "OK" without any engine pause.
  engine_.clear_requests();
  engine_.on("aria2.tellActive", ScriptedReply::result(json::array()));
  EXPECT_EQ(run(pause_tasks(db_, state(), std::nullopt, true)), "OK");
  // The requests were cleared just before, so no multicall here means that no batch of pauses was
  // sent for the empty active list.
  EXPECT_TRUE(engine_.requests_for("system.multicall").empty());
}

TEST_F(TaskOpsTest, PauseAllReadsAFaultAmongTheTaskListsAsTheEnginesError) {
  open_database();
  // In a multicall reply a successful item is its result wrapped in a one-element array, so an
  // empty task list reads [[]]. A fault is a bare object with code and message.
  const json empty = json::array({json::array()});
  struct Case {
    const char* name;
    json reply;
    AppError error;
  };
  // Replies are matched by position, tellActive first and tellWaiting second. A fault keeps its
  // code even if its message is unusable: code 7 with message 5 becomes code 7 with the fallback
  // text. An array of two elements is neither a result nor a fault, and one item for two calls is
  // refused by count.
  const std::vector<Case> cases = {
      {"a fault for tellWaiting", json::array({empty, {{"code", 7}, {"message", "busy"}}}),
       AppError::rpc(7, "busy")},
      {"a fault whose message is no text", json::array({{{"code", 7}, {"message", 5}}, empty}),
       AppError::rpc(7, "unknown RPC error")},
      {"a malformed item", json::array({empty, json::array({"a", "b"})}),
       AppError::aria2(R"(Invalid task list: ["a","b"])")},
      {"a short reply", json::array({empty}),
       AppError::aria2("aria2 returned 1 results for 2 task list calls")},
  };
  for (const auto& [name, reply, error] : cases) {
    SCOPED_TRACE(name);
    // Scripting system.multicall itself answers the batch as a whole, which lets the test return
    // shapes that scripts for single methods would not produce.
    engine_.on("system.multicall", ScriptedReply::result(reply));
    auto refused = run(force_pause_all(db_, state(), PauseAllWait{3, 1ms}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), error) << refused.error().to_string();
  }
  // The lists are read before the engine-wide pause is sent, so an unreadable list leaves the
  // tasks as they were.
  EXPECT_TRUE(engine_.requests_for("aria2.forcePauseAll").empty());
}

// --- resume --------------------------------------------------------------------------

TEST_F(TaskOpsTest, ResumeSkipsHiddenPendingAndMediaTasksAndClearsDeferredMarks) {
  open_database();
  run(set_hidden_task(state().policy, "hidden", true));
  // The state "awaiting-selection" is what holds this task back; the other fields complete the
  // record, with numbers and flags as text like the rest of an engine task.
  const json media = {{"state", "awaiting-selection"},
                      {"protocol", "hls"},
                      {"live", "false"},
                      {"duration", "10"},
                      {"completedDuration", "0"},
                      {"downloadedLength", "0"},
                      {"lengthKnown", "true"},
                      {"error", ""},
                      {"tracks", json::array()}};
  // One task for each reason to be skipped, one that may resume, and one that is not paused.
  const json paused = json::array({engine_task("plain", "paused"), engine_task("hidden", "paused"),
                                   testing::pending_bt_task("choose", "paused"),
                                   engine_task("media", "paused", {{"media", media}}),
                                   engine_task("queued", "waiting")});
  engine_.on("aria2.tellActive", ScriptedReply::result(json::array()));
  engine_.on("aria2.tellWaiting", ScriptedReply::result(paused));
  engine_.on("aria2.unpause",
             [](const ScriptedRequest& r) { return ScriptedReply::result(r.params[0]); });
  // The hidden task gets no row, so the marks checked below belong to the resumed task and to the
  // two that wait for a choice.
  for (const char* gid : {"plain", "choose", "media"}) add_selection(gid, true);

  // Only "plain" resumes; "hidden", "choose" and "media" are blocked. "queued" is already waiting
  // and counts in neither number, so 1 + 3 covers the four paused tasks.
  EXPECT_EQ(ok("aria2_resume_eligible"), json({{"resumed", 1}, {"blocked", 3}}));
  EXPECT_EQ(multicall_gids("aria2.unpause"), std::vector<std::string>{"plain"});
  EXPECT_FALSE(selection("plain")->deferred);
  // A media task loses its deferred mark although it stays blocked, while a torrent still waiting
  // for its file choice keeps it.
  EXPECT_FALSE(selection("media")->deferred);
  EXPECT_TRUE(selection("choose")->deferred);
}

TEST_F(TaskOpsTest, ResumeReadsTheWaitingListInPagesOfAThousand) {
  open_database();
  std::vector<std::pair<std::int64_t, std::int64_t>> pages;
  engine_.on("aria2.tellActive", ScriptedReply::result(json::array()));
  engine_.on("aria2.tellWaiting", [&](const ScriptedRequest& r) {
    const std::int64_t offset = r.params[0];
    const std::int64_t num = r.params[1];
    // Reads of the waiting list with another window size are left out of the record, so pages
    // holds only the paged reads.
    if (num == 1000) pages.emplace_back(offset, num);
    json list = json::array();
    const std::int64_t total = 2001;
    // The end is capped at the total: offset 1000 yields entries 1000 to 1999, and offset 2000
    // yields the single entry 2000.
    for (std::int64_t i = offset; i < std::min(total, offset + num); ++i) {
      list.push_back(engine_task(fmt::format("{:016x}", i), "paused"));
    }
    return ScriptedReply::result(list);
  });
  // Thousands of sub-calls are answered in one go (the scripted engine's own
  // per-sub-call replay is quadratic in the body size).
  std::size_t unpaused = 0;
  engine_.on("system.multicall", [&](const ScriptedRequest& r) {
    json results = json::array();
    for (const auto& sub : r.params[0]) {
      if (sub["methodName"] == "aria2.unpause") ++unpaused;
      // Each item keeps the one-element wrapping of a multicall result: the gid for an unpause, an
      // empty list for other calls.
      results.push_back(
          json::array({sub["methodName"] == "aria2.unpause" ? sub["params"][0] : json::array()}));
    }
    return ScriptedReply::result(results);
  });
  // 2001 is two full pages and one task more, so stopping after the first or second page would
  // give a smaller count.
  EXPECT_EQ(ok("aria2_resume_eligible"), json({{"resumed", 2001}, {"blocked", 0}}));
  EXPECT_EQ(unpaused, 2001u);
  // Removes the handler that answers whole multicalls, so the sub-calls reach the aria2.unpause
  // script below again. The empty active list has to be registered anew for the same reason.
  engine_.clear_scripts();
  engine_.on("aria2.tellActive", ScriptedReply::result(json::array()));
  // The offsets advance by the page size, and the third page, with one task, ends the reading
  // because it is not full.
  EXPECT_EQ(pages, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                       {0, 1000}, {1000, 1000}, {2000, 1000}}));

  // A refused second sub-call names the action and the gid.
  engine_.on(
      "aria2.tellWaiting",
      ScriptedReply::result(json::array({engine_task("r1", "paused"), engine_task("r2", "paused"),
                                         engine_task("r3", "paused")})));
  engine_.on("aria2.unpause", [](const ScriptedRequest& r) {
    if (r.params[0] == "r2") return ScriptedReply::error(1, "nope");
    return ScriptedReply::result(r.params[0]);
  });
  // One refusal turns the whole command into an error although r1 was accepted; the reply has no
  // partial count.
  EXPECT_EQ(err("aria2_resume_eligible"), json({{"Aria2", "Failed to resume task r2: nope"}}));
}

TEST_F(TaskOpsTest, ResumingATorrentWhoseFilesWentMissingRechecksItFirst) {
  open_database();
  {
    // The mutex guards the monitor's entries. The block ends before the command is dispatched, so
    // the lock is not held while the service runs.
    std::lock_guard lock(state().file_monitor->mutex);
    auto& entry = state().file_monitor->monitor.entries["bt1"];
    entry.state = TaskFileState::Missing;
    // This flag, set beside the Missing state, is what makes the resume ask for a recheck.
    entry.needs_recheck = true;
  }
  add_selection("bt1", true);
  // An empty bittorrent object is enough to make the record a torrent, the kind of task a recheck
  // applies to.
  engine_.on("aria2.tellStatus",
             ScriptedReply::result(engine_task("bt1", "paused", {{"bittorrent", json::object()}})));
  engine_.on("aria2.forceBtRecheck", ScriptedReply::result("OK"));
  engine_.on("aria2.unpause", ScriptedReply::result("bt1"));
  EXPECT_EQ(ok("aria2_unpause", {{"gid", "bt1"}}), "bt1");
  std::vector<std::string> order;
  for (const auto& m : methods()) order.push_back(m);
  // The status is read first to learn the kind of task, then the recheck is requested, and the
  // unpause comes last. Unpausing earlier would restart the torrent on its old view of the files.
  EXPECT_EQ(order, (std::vector<std::string>{"aria2.tellStatus", "aria2.forceBtRecheck",
                                             "aria2.unpause"}));
  EXPECT_FALSE(selection("bt1")->deferred);

  // A refused recheck leaves the task paused.
  {
    std::lock_guard lock(state().file_monitor->mutex);
    // Set again so that this attempt needs a recheck whatever the first one left behind.
    state().file_monitor->monitor.entries["bt1"].needs_recheck = true;
  }
  engine_.clear_requests();
  engine_.on("aria2.forceBtRecheck", ScriptedReply::error(1, "busy"));
  EXPECT_FALSE(call("aria2_unpause", {{"gid", "bt1"}}).has_value());
  // The refusal ends the command before the unpause is sent.
  EXPECT_TRUE(engine_.requests_for("aria2.unpause").empty());
}

// --- deletion --------------------------------------------------------------------------

TEST_F(TaskOpsTest, AnUnknownGidIsDeletedAndABatchReportsEachItem) {
  open_database();
  no_tasks();
  // A gid found in neither the engine nor the history still deletes successfully, so repeating a
  // deletion is harmless.
  EXPECT_EQ(ok("aria2_delete_task", {{"gid", "00000000000000aa"}}), json(nullptr));
  // The pending mark is set even though there was nothing to remove.
  EXPECT_TRUE(is_deletion_pending(state().policy, "00000000000000aa"));

  EXPECT_EQ(ok("aria2_batch_delete_tasks", {{"tasks", json::array()}}),
            json({{"succeeded", json::array()}, {"failed", json::array()}}));

  // Only this task is live, so only its item leads to a forceRemove and meets the refusal.
  engine_.on("aria2.tellActive",
             ScriptedReply::result(json::array({engine_task("00000000000000bb", "active")})));
  engine_.on("aria2.forceRemove", ScriptedReply::error(1, "refused"));
  // An item may be an object or a [gid, mode] pair. A missing deleteMode and a null one both mean
  // that files are left alone.
  auto batch = ok("aria2_batch_delete_tasks",
                  {{"tasks", json::array({json{{"gid", "00000000000000aa"}},
                                          json::array({"00000000000000bb", nullptr})})}});
  EXPECT_EQ(batch["succeeded"], json::array({"00000000000000aa"}));
  // A refused item is reported inside a successful reply and does not stop the others.
  ASSERT_EQ(batch["failed"].size(), 1u);
  EXPECT_EQ(batch["failed"][0]["gid"], "00000000000000bb");
  EXPECT_EQ(batch["failed"][0]["message"], "Aria2 RPC error [1]: refused") << batch["failed"][0];

  // The pair form needs both elements, so ["x"] fails while the arguments are decoded. That error
  // is plain text and not the usual object keyed by kind.
  auto malformed = call("aria2_batch_delete_tasks", {{"tasks", json::array({json::array({"x"})})}});
  ASSERT_FALSE(malformed.has_value());
  EXPECT_NE(malformed.error().get<std::string>().find("invalid length 1"), std::string::npos);
}

TEST_F(TaskOpsTest, ABatchReadsTheTasksOnceAndEachItemKeepsItsOwnResult) {
  open_database();
  // The tasks live in dl, a sibling of the configured download directory and not a parent of it; a
  // parent would be refused.
  set_preferences({{"dir", (tmp_.path() / "downloads").string()}});
  // Two finished tasks: one in dl/x, one in dl with its file below dl/x.
  const stdfs::path dl = tmp_.path() / "dl";
  const stdfs::path a = dl / "x" / "a.bin";
  const stdfs::path b = dl / "x" / "sub" / "b.bin";
  testing::write_file(a, "a");
  testing::write_file(b, "b");
  auto file = [](const stdfs::path& path) {
    return json::array({{{"index", "1"},
                         {"path", path.string()},
                         {"length", "1"},
                         {"completedLength", "1"},
                         {"selected", "true"},
                         {"uris", json::array()}}});
  };
  engine_.on("aria2.tellActive", ScriptedReply::result(json::array()));
  engine_.on("aria2.tellWaiting", ScriptedReply::result(json::array()));
  // The second task's directory contains the first one's, so the first task's claim on dl/x
  // decides whether the second deletion may remove it.
  engine_.on(
      "aria2.tellStopped",
      ScriptedReply::result(json::array(
          {engine_task("00000000000000b1", "complete",
                       {{"dir", (dl / "x").string()}, {"files", file(a)}}),
           engine_task("00000000000000f1", "complete", {{"dir", dl.string()}, {"files", file(b)}}),
           engine_task("00000000000000c1", "error")})));
  engine_.on("aria2.removeDownloadResult", [](const ScriptedRequest& r) {
    // The gid is the last parameter. Code 2 counts as a final refusal, whereas code 1 would be
    // asked again.
    if (r.params.back() == "00000000000000c1") return ScriptedReply::error(2, "busy");
    return ScriptedReply::result("OK");
  });
  // This gid is unknown to the engine and is found through its history row alone.
  database::HistoryRecord only_in_history{
      .gid = "00000000000000d1", .name = "d", .status = "complete"};
  ASSERT_TRUE(run(database::upsert_history_record(*db_, only_in_history)));
  // Drops earlier traffic so the snapshot count below covers the batch only.
  engine_.clear_requests();

  // The six items are two with files, one that the engine refuses, one from the history, one
  // unknown and a repeat of the first.
  auto batch =
      ok("aria2_batch_delete_tasks",
         {{"tasks", json::array({{{"gid", "00000000000000b1"}, {"deleteMode", "permanent"}},
                                 {{"gid", "00000000000000f1"}, {"deleteMode", "permanent"}},
                                 {{"gid", "00000000000000c1"}},
                                 {{"gid", "00000000000000d1"}},
                                 {{"gid", "00000000000000e1"}},
                                 {{"gid", "00000000000000b1"}}})}});
  // Successes keep the order of the request, and the repeated b1 appears twice: its second
  // deletion finds nothing left and succeeds like an unknown gid.
  EXPECT_EQ(batch["succeeded"],
            json::array({"00000000000000b1", "00000000000000f1", "00000000000000d1",
                         "00000000000000e1", "00000000000000b1"}));
  EXPECT_EQ(batch["failed"],
            json::array({{{"gid", "00000000000000c1"}, {"message", "Aria2 RPC error [2]: busy"}}}));

  // One snapshot for the six items.
  std::size_t snapshots = 0;
  // A snapshot is recognised by its first sub-call, tellActive; other multicalls are not counted.
  for (const auto& r : engine_.requests_for("system.multicall")) {
    if (r.params[0][0]["methodName"] == "aria2.tellActive") ++snapshots;
  }
  EXPECT_EQ(snapshots, 1u);
  // The second task's deletion no longer counts the first one's directory as
  // another task's: the directories it emptied below its own went too.
  EXPECT_FALSE(stdfs::exists(a));
  EXPECT_FALSE(stdfs::exists(b));
  // After the first deletion dl/x still holds sub/b.bin and stays. The second one removes b.bin,
  // then the emptied sub and x, and stops at dl, its own directory.
  EXPECT_FALSE(stdfs::exists(dl / "x"));
  EXPECT_TRUE(stdfs::exists(dl));
  EXPECT_TRUE(run(database::list_history_records(*db_, std::nullopt))->empty());
}

TEST_F(TaskOpsTest, RemovalGivesUpWhenTheEngineNeverLetsGoOfTheTask) {
  engine_.on("aria2.tellActive",
             ScriptedReply::result(json::array({engine_task("00000000000000cc", "active")})));
  engine_.on("aria2.tellWaiting", ScriptedReply::result(json::array()));
  engine_.on("aria2.tellStopped", ScriptedReply::result(json::array()));
  engine_.on("aria2.forceRemove", ScriptedReply::result("00000000000000cc"));
  // This step works on the engine alone and takes no database, which is why none is opened here.
  auto removed = run(remove_task_from_engine(state(), "00000000000000cc", 300ms));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), AppError::aria2("Task 00000000000000cc did not finish removal"));
  EXPECT_EQ(removed.error().to_string(),
            "Aria2 RPC error: Task 00000000000000cc did not finish removal");
  // The removal is requested once; the rest of the 300 ms goes into checking whether the task has
  // left the active list.
  EXPECT_EQ(engine_.requests_for("aria2.forceRemove").size(), 1u);

  // A stopped task still being torn down (code 1) is asked again.
  engine_.on("aria2.tellActive", ScriptedReply::result(json::array()));
  engine_.on("aria2.tellStopped",
             ScriptedReply::result(json::array({engine_task("00000000000000cc", "removed")})));
  // on_next answers a single request before the standing script applies, so the first attempt is
  // refused and the second succeeds.
  engine_.on_next("aria2.removeDownloadResult", ScriptedReply::error(1, "not yet"));
  engine_.on("aria2.removeDownloadResult", ScriptedReply::result("OK"));
  EXPECT_TRUE(run(remove_task_from_engine(state(), "00000000000000cc", 2000ms)).has_value());
  // One refused request and one accepted, which shows that the retry stops at the first success.
  EXPECT_EQ(engine_.requests_for("aria2.removeDownloadResult").size(), 2u);
}

TEST_F(TaskOpsTest, AHistoryRowListingFilesOutsideItsDirectoryIsRefusedWhole) {
  open_database();
  no_tasks();
  // The task directory lies below the download directory, so only the listed outside file can
  // cause the refusal.
  set_preferences({{"dir", (tmp_.path() / "dl").string()}});
  const stdfs::path dir = tmp_.path() / "dl" / "task";
  const stdfs::path inside = dir / "inside.bin";
  const stdfs::path outside = tmp_.path() / "elsewhere" / "victim.txt";
  testing::write_file(inside, "a");
  testing::write_file(outside, "b");
  database::HistoryRecord row;
  row.gid = "00000000000000dd";
  row.name = "t";
  row.status = "complete";
  row.dir = dir.string();
  // The valid file comes first, so a deletion that checked each path just before removing it would
  // already have lost inside.bin when it reached the other.
  row.meta = json{{"files", json::array({{{"path", inside.string()}, {"selected", "true"}},
                                         {{"path", outside.string()}, {"selected", "true"}}})}}
                 .dump();
  // Written directly to the database, because history_add_record refuses a row whose file lies
  // outside its directory.
  ASSERT_TRUE(run(database::upsert_history_record(*db_, row)));

  auto refused = err("aria2_delete_task", {{"gid", row.gid}, {"deleteMode", "permanent"}});
  ASSERT_TRUE(refused.contains("InvalidInput")) << refused;
  EXPECT_NE(refused["InvalidInput"].get<std::string>().find(outside.string()), std::string::npos);
  EXPECT_TRUE(stdfs::exists(inside));
  EXPECT_TRUE(stdfs::exists(outside));
  EXPECT_TRUE(run(database::get_history_record(*db_, row.gid))->has_value());
  // The paths are checked before anything changes: files, row and pending mark are all as they
  // were.
  EXPECT_FALSE(is_deletion_pending(state().policy, row.gid));

  // Without a mode no file is touched, and the rows go.
  EXPECT_EQ(ok("aria2_delete_task", {{"gid", row.gid}}), json(nullptr));
  // Without a mode the listed paths do not matter, so a row that could not be deleted with its
  // files can still be cleared.
  EXPECT_FALSE(run(database::get_history_record(*db_, row.gid))->has_value());
  EXPECT_TRUE(stdfs::exists(outside));
}

TEST_F(TaskOpsTest, HistoryRowsWithUnusablePathsAreRefusedWhenStored) {
  open_database();
  const std::string file = (tmp_.path() / "dl" / "t" / "a.bin").string();
  // dir is passed as JSON so that a case can give null as well as text.
  auto record = [&](json dir, std::string path) {
    return json{{"gid", "00000000000000a1"},
                {"name", "a.bin"},
                {"status", "complete"},
                {"dir", std::move(dir)},
                {"meta", json{{"files", json::array({{{"path", std::move(path)}}})}}.dump()}};
  };
  const std::string dl = (tmp_.path() / "dl").string();
  struct Case {
    const char* what;
    json dir;
    std::string file;
  };
  // In the second case dl/t/.. resolves to dl, which does contain the file; it is refused for the
  // ".." itself and not for where it leads.
  const std::array<Case, 4> refused{{
      {"relative directory", "dl/t", file},
      {"directory with ..", dl + "/t/..", file},
      {"file outside the directory", dl + "/other", file},
      {"files without a directory", nullptr, file},
  }};
  for (const auto& [what, dir, path] : refused) {
    SCOPED_TRACE(what);
    auto error = err("history_add_record", {{"record", record(dir, path)}});
    EXPECT_TRUE(error.contains("InvalidInput")) << error;
    EXPECT_FALSE(run(database::get_history_record(*db_, "00000000000000a1"))->has_value());
  }
  // The file may lie any depth below the directory: here it is dl/t/a.bin for the directory dl.
  EXPECT_EQ(ok("history_add_record", {{"record", record(dl, file)}}), json(nullptr));
  EXPECT_TRUE(run(database::get_history_record(*db_, "00000000000000a1"))->has_value());
}

TEST_F(TaskOpsTest, FilesAreNeverDeletedForATaskDirectoryAboveTheDownloadDirectories) {
  open_database();
  no_tasks();
  const stdfs::path home = tmp_.path() / "home";
  const stdfs::path dl = home / "Downloads";
  set_preferences({{"dir", dl.string()}});
  // setenv may invalidate the pointer from getenv, so the value is copied first; afterwards the
  // pointer only tells whether HOME was set at all.
  const char* saved_home = std::getenv("HOME");
  const std::string old_home = saved_home ? saved_home : "";
  ::setenv("HOME", home.string().c_str(), 1);
  const stdfs::path victim = home / "notes" / "victim.txt";
  testing::write_file(victim, "keep me");

  struct Case {
    const char* what;
    std::string dir;
  };
  // The victim lies below each of these directories, so the containment check passes and only the
  // rule about the directory itself can refuse. The last one qualifies because it holds
  // home/Downloads.
  const std::array<Case, 3> refused{{
      {"the file-system root", "/"},
      {"the home directory", home.string()},
      {"a directory holding the download directory", tmp_.path().string()},
  }};
  for (const auto& [what, dir] : refused) {
    SCOPED_TRACE(what);
    // "/" passes the stored-row check (the file is below it): the deletion refuses.
    database::HistoryRecord row;
    row.gid = "00000000000000b1";
    row.name = "victim.txt";
    row.status = "complete";
    row.dir = dir;
    row.meta = json{{"files", json::array({{{"path", victim.string()}}})}}.dump();
    // Storing through the command proves that the row is acceptable as history, so the refusal
    // that follows comes from the deletion.
    ASSERT_EQ(ok("history_add_record", {{"record", database::history_record_to_json(row)}}),
              json(nullptr));
    auto error = err("aria2_delete_task", {{"gid", row.gid}, {"deleteMode", "permanent"}});
    EXPECT_TRUE(error.contains("InvalidInput")) << error;
    EXPECT_TRUE(stdfs::exists(victim));
    // A refused deletion keeps the row as well as the file, so the next round stores over the same
    // gid.
    EXPECT_TRUE(run(database::get_history_record(*db_, row.gid))->has_value());
  }

  // A task directory equal to the download directory, or below it, is the usual case.
  const stdfs::path own = dl / "own.bin";
  testing::write_file(own, "x");
  database::HistoryRecord row;
  row.gid = "00000000000000b2";
  row.name = "own.bin";
  row.status = "complete";
  row.dir = dl.string();
  row.meta = json{{"files", json::array({{{"path", own.string()}}})}}.dump();
  ASSERT_TRUE(run(database::upsert_history_record(*db_, row)));
  EXPECT_EQ(ok("aria2_delete_task", {{"gid", row.gid}, {"deleteMode", "permanent"}}),
            json(nullptr));
  EXPECT_FALSE(stdfs::exists(own));
  // The download directory stays although its only file is gone.
  EXPECT_TRUE(stdfs::exists(dl));

  // The environment belongs to the whole process and later tests read it. An unset HOME is
  // restored as unset and not as empty.
  if (saved_home) {
    ::setenv("HOME", old_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(TaskOpsTest, ALiveTaskKeepsAProvisionalRemovedRowUntilItsFilesAreGone) {
  open_database();
  set_preferences({{"dir", (tmp_.path() / "dl").string()}});
  const stdfs::path dir = tmp_.path() / "dl" / "live";
  const stdfs::path good = dir / "good.bin";
  testing::write_file(good, "a");
  // Listed below as the task's second file, this directory makes the file deletion fail after the
  // first file is gone.
  stdfs::create_directories(dir / "folder");
  const std::string gid = "00000000000000ee";
  json files = json::array({{{"index", "1"},
                             {"path", good.string()},
                             {"length", "1"},
                             {"completedLength", "1"},
                             {"selected", "true"},
                             {"uris", json::array()}},
                            {{"index", "2"},
                             {"path", (dir / "folder").string()},
                             {"length", "1"},
                             {"completedLength", "1"},
                             {"selected", "true"},
                             {"uris", json::array()}}});
  std::atomic<bool> removed{false};
  // Once forceRemove has been answered the task is in none of the lists, which is how the service
  // sees that the engine has let go of it.
  engine_.on("aria2.tellActive", [&](const ScriptedRequest&) {
    if (removed) return ScriptedReply::result(json::array());
    return ScriptedReply::result(
        json::array({engine_task(gid, "active", {{"dir", dir.string()}, {"files", files}})}));
  });
  engine_.on("aria2.tellWaiting", ScriptedReply::result(json::array()));
  engine_.on("aria2.tellStopped", ScriptedReply::result(json::array()));
  std::optional<std::string> status_at_removal;
  // The row is read inside the handler, at the moment the engine is asked, to prove that it was
  // stored before the removal and not after it.
  engine_.on("aria2.forceRemove", [&](const ScriptedRequest&) {
    auto row = runtime_->block_on(database::get_history_record(*db_, gid));
    if (row && *row) status_at_removal = (*row)->status;
    removed = true;
    return ScriptedReply::result(gid);
  });

  // The second file is a directory: the first still goes, then the deletion fails.
  auto failed = err("aria2_delete_task", {{"gid", gid}, {"deleteMode", "permanent"}});
  EXPECT_EQ(failed, json({{"InvalidInput", "Task content must refer to individual files"}}));
  // Had the row been written later, a failure between the two steps would leave files on disk with
  // no record from which to retry.
  EXPECT_EQ(status_at_removal, "removed");
  EXPECT_FALSE(stdfs::exists(good));
  auto row = run(database::get_history_record(*db_, gid));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "removed");
  // The record has no name of its own, so the row takes the first file's name.
  EXPECT_EQ((*row)->name, "good.bin");
  EXPECT_TRUE(is_deletion_pending(state().policy, gid));

  // A second deletion finds the task in the history and finishes without a mode.
  EXPECT_EQ(ok("aria2_delete_task", {{"gid", gid}}), json(nullptr));
  EXPECT_FALSE(run(database::get_history_record(*db_, gid))->has_value());
}

TEST_F(TaskOpsTest, BatchesBeyondTheCapAreRefusedWholeAndStaleRowsGoInChunks) {
  open_database();
  no_tasks();
  json gids = json::array();
  json targets = json::array();
  // The inclusive bound yields kMaxBatchTasks + 1 entries, the smallest batch that is too large.
  for (std::size_t i = 0; i <= kMaxBatchTasks; ++i) {
    const std::string gid = fmt::format("{:016x}", i + 1);
    gids.push_back(gid);
    targets.push_back(json{{"gid", gid}});
  }
  const std::array<std::pair<const char*, json>, 3> batches{{
      {"aria2_batch_delete_tasks", {{"tasks", targets}}},
      {"aria2_batch_finish_sharing", {{"gids", gids}}},
      {"aria2_batch_finish_media", {{"gids", gids}}},
  }};
  for (const auto& [command, args] : batches) {
    SCOPED_TRACE(command);
    EXPECT_EQ(err(command, args), json({{"InvalidInput", "Too many task IDs"}}));
  }
  // The size is checked before the first engine request, so no part of an oversized batch is
  // carried out.
  EXPECT_TRUE(engine_.requests().empty());

  // Stale rows of a list longer than one chunk all go.
  const std::size_t rows = database::kStaleRemovalChunk * 2 + 3;
  json stale = json::array();
  for (std::size_t i = 0; i < rows; ++i) {
    database::HistoryRecord row;
    row.gid = fmt::format("{:016x}", 0x100000 + i);
    row.name = "n";
    row.status = "complete";
    ASSERT_TRUE(run(database::upsert_history_record(*db_, row)));
    stale.push_back(row.gid);
  }
  EXPECT_EQ(ok("history_remove_stale", {{"gids", stale}}), json(nullptr));
  EXPECT_TRUE(run(database::list_history_records(*db_, std::nullopt))->empty());
}

TEST_F(TaskOpsTest, FileStatesCoverHistoryOnlyTasksAndRefuseTooManyIds) {
  no_tasks();
  // Even an empty list is refused while the database is closed, so that check comes before the
  // work on the gids.
  EXPECT_EQ(err("task_file_states", {{"gids", json::array()}}),
            json({{"Database", "Database is unavailable"}}));
  open_database();
  const stdfs::path file = tmp_.path() / "old" / "a.bin";
  testing::write_file(file, "a");
  database::HistoryRecord row;
  row.gid = "00000000000000f1";
  row.name = "a.bin";
  row.status = "complete";
  row.dir = file.parent_path().string();
  row.meta = json{{"files", json::array({{{"path", file.string()}, {"selected", "true"}}})}}.dump();
  ASSERT_TRUE(run(database::upsert_history_record(*db_, row)));

  // The gid known to neither the engine nor the history is left out of the reply and is not
  // reported as missing.
  EXPECT_EQ(ok("task_file_states", {{"gids", json::array({row.gid, "00000000000000f2"})}}),
            json({{row.gid, "available"}}));
  // The cap counts entries, not distinct gids: 1000 copies of one gid pass, and a further entry is
  // refused although the list then names only two tasks.
  std::vector<std::string> many(1000, "00000000000000f3");
  EXPECT_TRUE(call("task_file_states", {{"gids", many}}).has_value());
  many.push_back("00000000000000f4");
  EXPECT_EQ(err("task_file_states", {{"gids", many}}),
            json({{"InvalidInput", "Too many task IDs"}}));
}

}  // namespace
}  // namespace kestrune::tasks
