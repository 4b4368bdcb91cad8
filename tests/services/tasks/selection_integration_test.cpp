// BitTorrent file selection with a real history.db, the preferences in
// config.json and the scripted engine: the annotation of lists, applying a
// choice, the automatic mode and deferring.

#include <gtest/gtest.h>

#include "database/selection.h"
#include "services/tasks/selection.h"
#include "services/tasks/task_fixture.h"

namespace kestrune::tasks {
namespace {

using database::BtSelectionRecord;
using database::MagnetSelectionPolicy;
using nlohmann::json;
using testing::engine_task;
using testing::pending_bt_task;
using testing::ScriptedReply;

class SelectionTest : public testing::TaskServiceTest {
 protected:
  // Each test starts with an open database and the prompt policy. Tests that need another policy
  // or directory set the preferences again before acting.
  SelectionTest() {
    open_database();
    set_preferences({{"magnetFileSelectionPolicy", "prompt"}, {"dir", "/downloads"}});
  }

  // Turns engine-style JSON into task records through the project's record reader, so the tests
  // annotate decoded tasks and not hand-built ones.
  std::vector<aria2::Aria2Task> decode(const json& list) {
    return kestrune::record_io::read_value<std::vector<aria2::Aria2Task>>(json(list)).value();
  }
  // Loads the table afresh on each call, so the checks see what was stored and not what was put on
  // the tasks.
  database::BtSelectionMap rows() { return run(database::load_bt_selections(*db_)).value(); }
  // Inserting takes no deferred flag, so a deferred row needs a second write. A failed ASSERT in
  // here leaves only this helper; the calling test runs on.
  void insert_row(const std::string& gid, MagnetSelectionPolicy policy, bool deferred = false) {
    ASSERT_TRUE(run(database::insert_bt_selection(*db_, gid, policy)).has_value());
    if (deferred) {
      ASSERT_TRUE(run(database::set_bt_selection_deferred(*db_, gid, true)).has_value());
    }
  }
  // Scripts the calls a successful choice can make: read the task, set its options, resume it,
  // save the session. Calling it again swaps in another task.
  void script_select(const json& task) {
    engine_.on("aria2.tellStatus", ScriptedReply::result(task));
    engine_.on("aria2.changeOption", ScriptedReply::result("OK"));
    engine_.on("aria2.unpause", ScriptedReply::result(task["gid"]));
    engine_.on("aria2.saveSession", ScriptedReply::result("OK"));
  }
};

// The new row takes its policy from the preference in force when the task is first seen, and
// starts undeferred. Of the three policies only Prompt asks the interface to prompt.
TEST_F(SelectionTest, AFirstSeenPendingTaskGetsARowWithThePreferencePolicy) {
  for (const auto& [policy, name, prompt] :
       {std::tuple{MagnetSelectionPolicy::DownloadAll, "download-all", false},
        std::tuple{MagnetSelectionPolicy::Prompt, "prompt", true},
        std::tuple{MagnetSelectionPolicy::Manual, "manual", false}}) {
    SCOPED_TRACE(name);
    set_preferences({{"magnetFileSelectionPolicy", name}});
    // Each round needs its own gid. With a shared one, the row stored in the first round would
    // govern the later rounds.
    const std::string gid = std::string("g-") + name;
    auto tasks = decode(json::array({pending_bt_task(gid, "paused")}));
    ASSERT_TRUE(run(apply_bt_selection_state(*app_, state(), tasks)).has_value());
    EXPECT_EQ(tasks[0].selection_prompt, prompt);
    EXPECT_EQ(rows().at(gid), (BtSelectionRecord{policy, false}));
  }
}

// Only "p", whose row is Prompt and not deferred, may prompt. "pd" is silenced by its deferral and
// "m" by its Manual policy, while the download-all preference changes nothing for rows that
// already exist.
TEST_F(SelectionTest, AStoredRowGovernsEvenWhenThePreferenceChanges) {
  insert_row("p", MagnetSelectionPolicy::Prompt);
  insert_row("pd", MagnetSelectionPolicy::Prompt, true);
  insert_row("m", MagnetSelectionPolicy::Manual);
  set_preferences({{"magnetFileSelectionPolicy", "download-all"}});
  auto tasks =
      decode(json::array({pending_bt_task("p", "waiting", 2, "ready"),
                          pending_bt_task("pd", "paused"), pending_bt_task("m", "paused")}));
  ASSERT_TRUE(run(apply_bt_selection_state(*app_, state(), tasks)).has_value());
  EXPECT_TRUE(tasks[0].selection_prompt);
  EXPECT_FALSE(tasks[1].selection_prompt);
  EXPECT_FALSE(tasks[2].selection_prompt);
}

// Complete and removed tasks lose their rows, and an active one keeps its row. A deletion mark
// stops changes both ways: "deleting" keeps its row though complete, and "deleting-new" gets none
// though it is pending.
TEST_F(SelectionTest, FinishedTasksLoseTheirRowsButTasksBeingDeletedAreLeftAlone) {
  insert_row("done", MagnetSelectionPolicy::Prompt);
  insert_row("gone", MagnetSelectionPolicy::Manual);
  insert_row("running", MagnetSelectionPolicy::Prompt);
  insert_row("deleting", MagnetSelectionPolicy::Prompt);
  // The marks must be in place before the annotation runs, because that is when they are
  // consulted.
  mark_deletion_pending(state().policy, "deleting");
  mark_deletion_pending(state().policy, "deleting-new");
  auto tasks =
      decode(json::array({engine_task("done", "complete"), engine_task("gone", "removed"),
                          engine_task("running", "active"), engine_task("deleting", "complete"),
                          pending_bt_task("deleting-new", "paused")}));
  ASSERT_TRUE(run(apply_bt_selection_state(*app_, state(), tasks)).has_value());
  auto left = rows();
  EXPECT_FALSE(left.contains("done"));
  EXPECT_FALSE(left.contains("gone"));
  EXPECT_TRUE(left.contains("running"));
  EXPECT_TRUE(left.contains("deleting"));
  EXPECT_FALSE(left.contains("deleting-new"));
  EXPECT_FALSE(tasks[4].selection_prompt);
}

TEST_F(SelectionTest, AnnotationFailsWithoutDatabaseOrPreferences) {
  auto tasks = decode(json::array({pending_bt_task("x", "paused")}));
  // A JSON array where the preferences object belongs makes them unreadable. The database is still
  // open at this point, so the error can only come from the preferences.
  set_preferences(json::array());
  auto broken = run(apply_bt_selection_state(*app_, state(), tasks));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().to_string(),
            "Store error: invalid type: sequence, expected struct Preferences");

  // The preferences are still broken here, yet the error changes to the database one, so a closed
  // database is reported ahead of bad preferences.
  run(database::close_database_state(*db_));
  auto closed = run(apply_bt_selection_state(*app_, state(), tasks));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(serialize_app_error(closed.error()), (json{{"Database", "Database is unavailable"}}));
}

// The choice {3, 1, 3} must reach the engine as "1,3": sorted, with the repeat dropped, and joined
// with commas into a single string.
TEST_F(SelectionTest, TheChosenIndicesAreSentSortedAndDistinct) {
  insert_row("g1", MagnetSelectionPolicy::Prompt);
  script_select(pending_bt_task("g1", "paused"));
  ASSERT_TRUE(run(select_bt_files(*app_, state(), "g1", {3, 1, 3}, false)).has_value());
  auto change = engine_.requests_for("aria2.changeOption");
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0].params, json::parse(R"(["g1",{"select-file":"1,3"}])"));
  // A paused task is resumed, the session saved, the row deleted, the change published.
  EXPECT_EQ(engine_.requests_for("aria2.unpause").size(), 1u);
  EXPECT_EQ(engine_.requests_for("aria2.saveSession").size(), 1u);
  EXPECT_FALSE(rows().contains("g1"));
  auto events = shell_->events_named("tasks:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (json{{"gid", "g1"}}));
}

// A waiting task is already in the queue, so no unpause is sent, but the session is still saved.
// No row was inserted either: a choice made by the user does not depend on one.
TEST_F(SelectionTest, AWaitingTaskStaysQueued) {
  script_select(pending_bt_task("w1", "waiting"));
  ASSERT_TRUE(run(select_bt_files(*app_, state(), "w1", {2}, false)).has_value());
  EXPECT_EQ(engine_.requests_for("aria2.unpause").size(), 0u);
  EXPECT_EQ(engine_.requests_for("aria2.saveSession").size(), 1u);
}

// Bad indices and tasks that are not pending give different messages. The last task is paused but
// has no selection state, so being paused is not enough.
TEST_F(SelectionTest, RefusedChoices) {
  struct Case {
    const char* name;
    json task;
    std::vector<std::uint32_t> indices;
    std::string error;
  };
  const std::vector<Case> cases{
      {"no indices",
       pending_bt_task("r", "paused"),
       {},
       "Invalid input: Select valid torrent files"},
      {"index beyond the files",
       pending_bt_task("r", "paused"),
       {9},
       "Invalid input: Select valid torrent files"},
      {"an active task",
       pending_bt_task("r", "active"),
       {1},
       "Invalid input: Task is not awaiting file selection"},
      {"a task without selection state",
       engine_task("r", "paused"),
       {1},
       "Invalid input: Task is not awaiting file selection"},
  };
  for (const auto& [name, task, indices, error] : cases) {
    SCOPED_TRACE(name);
    // The whole success path is scripted for each case, so a refusal comes from the command's own
    // checks and not from a missing engine answer.
    script_select(task);
    auto done = run(select_bt_files(*app_, state(), "r", indices, false));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_string(), error);
  }
  // Counted once after the loop, so it covers all four cases: no option was changed before a
  // refusal.
  EXPECT_EQ(engine_.requests_for("aria2.changeOption").size(), 0u);
}

// The last argument, true, marks the call as automatic. Such a call goes ahead only for a
// DownloadAll row that is not deferred; anything else is passed over and still counts as success.
TEST_F(SelectionTest, AutomaticModeTouchesOnlyUndeferredDownloadAllRows) {
  insert_row("prompt", MagnetSelectionPolicy::Prompt);
  insert_row("deferred", MagnetSelectionPolicy::DownloadAll, true);
  for (const char* gid : {"prompt", "deferred", "norow"}) {
    SCOPED_TRACE(gid);
    script_select(pending_bt_task(gid, "paused"));
    ASSERT_TRUE(run(select_bt_files(*app_, state(), gid, {1, 2}, true)).has_value());
  }
  // Not even the task's status was read, so the stored row alone decides whether to go on. This
  // must be checked before "auto" runs, since that one does reach the engine.
  EXPECT_EQ(engine_.request_count(), 0u);

  insert_row("auto", MagnetSelectionPolicy::DownloadAll);
  script_select(pending_bt_task("auto", "paused"));
  ASSERT_TRUE(run(select_bt_files(*app_, state(), "auto", {1, 2, 3, 4}, true)).has_value());
  EXPECT_EQ(engine_.requests_for("aria2.changeOption").back().params[1]["select-file"], "1,2,3,4");
}

// The deletion mark also stops a choice made by the user. The call succeeds without asking the
// engine anything.
TEST_F(SelectionTest, ATaskBeingDeletedIsNotSelected) {
  mark_deletion_pending(state().policy, "del");
  ASSERT_TRUE(run(select_bt_files(*app_, state(), "del", {1}, false)).has_value());
  EXPECT_EQ(engine_.request_count(), 0u);
}

TEST_F(SelectionTest, ACategoryDirectoryIsAddedInTheDefaultDirectoryOnly) {
  const std::string base = tmp_.path().string();
  // The category's directory is relative, so it is appended to the default one: base plus "Bin"
  // gives base + "/Bin".
  set_preferences({{"dir", base},
                   {"fileCategoryEnabled", true},
                   {"fileCategories", json::array({{{"label", "Binaries"},
                                                    {"directory", "Bin"},
                                                    {"directoryMode", "relative"},
                                                    {"extensions", json::array({"bin"})}}})}});
  // This task is saved in the default directory itself, which is what lets the category directory
  // apply. The dir option travels in the same request as select-file.
  script_select(pending_bt_task("c1", "paused", 2, "awaiting", base));
  ASSERT_TRUE(run(select_bt_files(*app_, state(), "c1", {1}, false)).has_value());
  EXPECT_EQ(engine_.requests_for("aria2.changeOption").back().params[1],
            (json{{"select-file", "1"}, {"dir", base + "/Bin"}}));

  // A task saved elsewhere keeps its own directory.
  script_select(pending_bt_task("c2", "paused", 2, "awaiting", "/elsewhere"));
  ASSERT_TRUE(run(select_bt_files(*app_, state(), "c2", {1}, false)).has_value());
  EXPECT_EQ(engine_.requests_for("aria2.changeOption").back().params[1],
            (json{{"select-file", "1"}}));
}

TEST_F(SelectionTest, AFailedOptionChangeKeepsTheRowAndPublishesNothing) {
  insert_row("f1", MagnetSelectionPolicy::Prompt);
  script_select(pending_bt_task("f1", "paused"));
  // This must come after script_select, which scripts a successful answer for the same method.
  engine_.on("aria2.changeOption", ScriptedReply::error(1, "nope"));
  auto done = run(select_bt_files(*app_, state(), "f1", {1}, false));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), AppError::Kind::Rpc);
  // The row is deleted only after the engine accepts the options, so a failed choice leaves the
  // task with its stored policy. The task is not resumed and no change is announced either.
  EXPECT_TRUE(rows().contains("f1"));
  EXPECT_TRUE(shell_->events_named("tasks:changed").empty());
  EXPECT_EQ(engine_.requests_for("aria2.unpause").size(), 0u);
}

TEST_F(SelectionTest, CommandsSelectAndDefer) {
  insert_row("d1", MagnetSelectionPolicy::Prompt);
  EXPECT_EQ(ok("aria2_defer_bt_selection", {{"gid", "d1"}}), nullptr);
  EXPECT_EQ(rows().at("d1"), (BtSelectionRecord{MagnetSelectionPolicy::Prompt, true}));
  // Deferring a gid without a row succeeds quietly and must not create one.
  EXPECT_EQ(ok("aria2_defer_bt_selection", {{"gid", "no-row"}}), nullptr);
  EXPECT_FALSE(rows().contains("no-row"));

  script_select(pending_bt_task("d1", "paused"));
  // d1 was deferred just above. Deferring silences the prompt but does not stop the user from
  // choosing later, and the choice then deletes the row.
  EXPECT_EQ(ok("aria2_select_bt_files", {{"gid", "d1"}, {"indices", {2, 4}}}), nullptr);
  EXPECT_FALSE(rows().contains("d1"));

  // None of these fits an unsigned 32-bit index: a negative number, a fraction, 4294967296 (2^32,
  // one past the largest value) and a string. They fail while the arguments are decoded, so the
  // error is a plain string.
  for (const json& bad :
       {json::array({-1}), json::array({1.5}), json::array({4294967296LL}), json::array({"1"})}) {
    SCOPED_TRACE(bad.dump());
    auto refused = err("aria2_select_bt_files", {{"gid", "d1"}, {"indices", bad}});
    EXPECT_TRUE(refused.is_string()) << refused.dump();
  }
  // 4294967295 is the largest value that still fits, so it decodes and is then refused by the
  // check against the task's files. That is why the error is an InvalidInput object here and not a
  // string.
  EXPECT_EQ(err("aria2_select_bt_files", {{"gid", "d1"}, {"indices", {4294967295LL}}}),
            (json{{"InvalidInput", "Select valid torrent files"}}));
}

}  // namespace
}  // namespace kestrune::tasks
