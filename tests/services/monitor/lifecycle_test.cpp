// The life-cycle handling on a real history database: rows, events and the
// completion count, and the tasks it leaves alone.

#include "services/monitor/lifecycle.h"

#include <gtest/gtest.h>

#include "database/history.h"
#include "database/history_db.h"
#include "services/tasks/history_record.h"
#include "services/tasks/task_fixture.h"
#include "services/tasks/task_service.h"
#include "support/captured_log.h"

namespace kestrune::testing {
namespace {

using nlohmann::json;

// Builds a finished one-file task by feeding engine-shaped JSON through the real parser, so the
// tests start from what the monitor would be handed. It returns a copy, which lets each test bend
// single fields such as the path or the error code before handling it. The one link is what the
// history row stores as its uri.
aria2::Aria2Task finished(const std::string& gid, const std::string& status = "complete") {
  auto task = aria2::aria2_task_from_value(
      engine_task(gid, status,
                  {{"files", json::array({{{"index", "1"},
                                           {"path", "/data/x/report.pdf"},
                                           {"length", "1024"},
                                           {"completedLength", "1024"},
                                           {"selected", "true"},
                                           {"uris", json::array({{{"uri", "http://127.0.0.1/r.pdf"},
                                                                  {"status", "used"}}})}}})}}));
  EXPECT_TRUE(task.has_value());
  return *task;
}

// The database stays closed until a test calls open_database(), and one test relies on that by
// handling tasks first.
class LifecycleTest : public TaskServiceTest {
 protected:
  // Runs one life-cycle step to its end. With announce false the history row is still written, but
  // no event goes out and the completion count stays put.
  Result<void> handle(aria2::Aria2Task task, std::string_view tag, bool announce = true) {
    return run(monitor::process_task_lifecycle(monitor::lifecycle_states(*app_), std::move(task),
                                               std::string(tag), announce));
  }
  // A failed read and a row that does not exist both come back as nullopt.
  std::optional<database::HistoryRecord> row(const std::string& gid) {
    auto r = run(database::get_history_record(*db_, gid));
    return r ? *r : std::nullopt;
  }
};

TEST_F(LifecycleTest, ARepeatedCompletionKeepsOneRowAndAnnouncesTwice) {
  open_database();
  // The counter is shared by the whole process and carries over from other tests, so only the
  // difference from this value means anything.
  const auto before = monitor::completed_lifecycle_count().load();
  CapturedLog log;
  ASSERT_TRUE(handle(finished("0000000000000001"), monitor::kTagComplete));
  auto first = row("0000000000000001");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "report.pdf");
  EXPECT_EQ(first->status, "complete");
  EXPECT_EQ(first->task_type, "uri");
  EXPECT_EQ(first->uri, "http://127.0.0.1/r.pdf");
  // The same gid again: the row keeps its first times, while the event and the count go up once
  // more. The count therefore follows announced completions, not distinct downloads.
  ASSERT_TRUE(handle(finished("0000000000000001"), monitor::kTagComplete));
  auto second = row("0000000000000001");
  EXPECT_EQ(second->added_at, first->added_at);
  EXPECT_EQ(second->completed_at, first->completed_at);
  EXPECT_EQ(shell_->events_named("task-monitor:complete").size(), 2u);
  EXPECT_EQ(monitor::completed_lifecycle_count().load() - before, 2u);
  EXPECT_EQ(log.count("task_lifecycle_event"), 2u);
}

TEST_F(LifecycleTest, ErrorsUnknownTagsAndBookkeepingOnly) {
  open_database();
  const auto before = monitor::completed_lifecycle_count().load();
  auto failed = finished("0000000000000002", "error");
  // The code and message are set on the task and must reach the event payload unchanged, with the
  // code still a string.
  failed.error_code = "3";
  failed.error_message = "Resource not found";
  ASSERT_TRUE(handle(failed, monitor::kTagError));
  EXPECT_EQ(row("0000000000000002")->status, "error");
  const auto events = shell_->events_named("task-monitor:error");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["errorCode"], "3");
  EXPECT_EQ(events[0].payload["errorMessage"], "Resource not found");

  // A download that failed before its file was named is recorded and announced
  // under its link's name.
  auto unnamed = finished("000000000000000a", "error");
  // Without a path the name falls back to the last segment of the link, so host, port and the
  // "missing" folder are dropped and "setup-1.2.tar.gz" remains.
  unnamed.files.front().path.clear();
  unnamed.files.front().uris.front().uri = "http://127.0.0.1:9/missing/setup-1.2.tar.gz";
  ASSERT_TRUE(handle(unnamed, monitor::kTagError));
  EXPECT_EQ(row("000000000000000a")->name, "setup-1.2.tar.gz");
  // Events pile up over the test, so back() picks this one and not the earlier failure.
  EXPECT_EQ(shell_->events_named("task-monitor:error").back().payload["name"], "setup-1.2.tar.gz");

  // The row's status follows the tag and not the task: the engine says "complete", yet the unknown
  // tag stores "unknown". The event still goes out under the tag as given.
  ASSERT_TRUE(handle(finished("0000000000000003"), "task-monitor:odd"));
  EXPECT_EQ(row("0000000000000003")->status, "unknown");
  EXPECT_EQ(shell_->events_named("task-monitor:odd").size(), 1u);

  ASSERT_TRUE(handle(finished("0000000000000004"), monitor::kTagComplete, false));
  EXPECT_TRUE(row("0000000000000004").has_value());
  EXPECT_TRUE(shell_->events_named("task-monitor:complete").empty());
  // Covers the whole test: two errors, an unknown tag and an unannounced completion all leave the
  // count alone.
  EXPECT_EQ(monitor::completed_lifecycle_count().load(), before);
}

// A download that finished before the monitor announced its start is
// announced once, as finished: its start notice is dropped, not sent late.
TEST_F(LifecycleTest, AFinishBeforeTheStartWasAnnouncedDropsTheStartNotice) {
  open_database();
  // Marks the start as still to be announced, which has to happen before the finish is handled.
  run(tasks::policy_insert_gid(state().policy, "0000000000000007"));
  ASSERT_TRUE(handle(finished("0000000000000007"), monitor::kTagComplete));
  EXPECT_FALSE(run(tasks::is_start_pending(state().policy, "0000000000000007")));
  EXPECT_EQ(shell_->events_named("task-monitor:complete").size(), 1u);
}

TEST_F(LifecycleTest, HiddenTasksAndMetadataFetchesAreLeftAlone) {
  open_database();
  // Hiding is kept by gid in the policy state, not on the task, so it must be set before the task
  // is handled.
  run(tasks::set_hidden_task(state().policy, "0000000000000005", true));
  ASSERT_TRUE(handle(finished("0000000000000005"), monitor::kTagComplete));
  auto fetch = finished("0000000000000006");
  fetch.bittorrent.emplace();
  fetch.bittorrent->state = "downloadingMetadata";
  ASSERT_TRUE(handle(fetch, monitor::kTagComplete));
  // A finished metadata step, as the engine lists it once the torrent took over.
  auto fetched = finished("0000000000000008");
  // This task carries no metadata state, so only the path prefix and the bittorrent block set it
  // apart from an ordinary finish. Leaving a task alone still counts as success.
  fetched.files.front().path = "[METADATA]Walk Magnet Set";
  fetched.bittorrent.emplace();
  ASSERT_TRUE(handle(fetched, monitor::kTagComplete));
  EXPECT_FALSE(row("0000000000000005").has_value());
  EXPECT_FALSE(row("0000000000000006").has_value());
  EXPECT_FALSE(row("0000000000000008").has_value());
  EXPECT_TRUE(shell_->events_named("task-monitor:complete").empty());
}

// A download that ends while history.db is not open is still announced, and
// its row is written when the database opens.
TEST_F(LifecycleTest, WhatEndsWhileTheDatabaseIsClosedIsWrittenWhenItOpens) {
  auto failed = finished("0000000000000008", "error");
  failed.error_code = "3";
  failed.error_message = "Resource not found";
  ASSERT_TRUE(handle(finished("0000000000000007"), monitor::kTagComplete));
  ASSERT_TRUE(handle(failed, monitor::kTagError));
  // Bookkeeping only, and a tag the history does not know, are not kept.
  ASSERT_TRUE(handle(finished("0000000000000009"), "task-monitor:odd"));
  EXPECT_EQ(shell_->events_named("task-monitor:complete").size(), 1u);
  EXPECT_EQ(shell_->events_named("task-monitor:error").size(), 1u);
  // One completion and one error are waiting. Handling them succeeded all the same, so a closed
  // database is no error for the caller.
  EXPECT_EQ(run(database::deferred_write_count(*db_)), 2u);

  // Opening also writes out what was deferred, which is why the queue is already empty on the next
  // line.
  open_database();
  EXPECT_EQ(run(database::deferred_write_count(*db_)), 0u);
  auto complete = row("0000000000000007");
  ASSERT_TRUE(complete.has_value());
  EXPECT_EQ(complete->status, "complete");
  EXPECT_EQ(complete->name, "report.pdf");
  ASSERT_TRUE(complete->added_at && complete->completed_at);
  EXPECT_EQ(row("0000000000000008")->status, "error");
  // With the database open the same tag would have left a row with status "unknown"; while it is
  // closed nothing is queued for it.
  EXPECT_FALSE(row("0000000000000009").has_value());
  // Handled again once open: still one row, the first times kept.
  ASSERT_TRUE(handle(finished("0000000000000007"), monitor::kTagComplete));
  EXPECT_EQ(row("0000000000000007")->completed_at, complete->completed_at);
}

}  // namespace
}  // namespace kestrune::testing
