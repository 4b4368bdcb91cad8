// The media runtime task against the scripted engine and a real journal:
// operations reconciled pass by pass, lifecycle events held back for hidden
// probe tasks and delivered to the history once submitted, the capture sweep
// with the test's clock, and the task as it runs after an engine restart.

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "app/clock.h"
#include "database/history.h"
#include "database/sqlite.h"
#include "services/events/notification.h"
#include "services/media/assets.h"
#include "services/media/journal.h"
#include "services/media/reconcile.h"
#include "services/monitor/lifecycle.h"
#include "services/tasks/policy.h"
#include "services/tasks/task_fixture.h"
#include "shell/shell.h"
#include "support/captured_log.h"
#include "support/manual_clock.h"

namespace kestrune::media::reconcile_integration_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::engine_task;
using testing::ScriptedReply;

// Pads n with zeros to twelve decimal digits for the last group, so id_of(7) is
// 00000000-0000-4000-8000-000000000007. The parse result is dereferenced unchecked, so n must not
// be negative or longer than twelve digits.
Uuid id_of(int n) {
  return *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n));
}
// Sixteen hex digits counted up from 0xa000: gid_of(7) is 000000000000a007. Tests use the same n
// for an operation's id and its gid, which keeps the two easy to match.
std::string gid_of(int n) {
  return fmt::format("{:016x}", 0xa000 + n);
}

// A media task record as the engine reports it.
json media_task(const std::string& gid, const std::string& status, const std::string& state) {
  return engine_task(gid, status,
                     {{"media",
                       {{"state", state},
                        {"protocol", "collection"},
                        {"live", "false"},
                        {"duration", "10"},
                        {"completedDuration", "10"},
                        {"downloadedLength", "1024"},
                        {"lengthKnown", "true"},
                        {"error", ""},
                        {"tracks", json::array()}}},
                      {"files",
                       {{{"index", "1"},
                         {"path", "/downloads/clip.mp4"},
                         {"length", "1024"},
                         {"completedLength", "1024"},
                         {"selected", "true"},
                         {"uris", json::array()}}}}});
}

// What the steps of selection and submission were asked, and their answers.
struct StepLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  MediaErrorCode submission_error = MediaErrorCode::Unavailable;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // The exchange leaves the list empty, so a second take() holds only the calls made since the
  // first. That is how a test tells one pass from the next.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};
// The fakes are free functions passed by address and have no state of their own, so they reach the
// current test's log through this pointer. The fixture sets it in its constructor and clears it in
// its destructor; a fake must not run outside that span.
StepLog* g_steps = nullptr;

// Never succeeds: it records the gid and answers with the error the test chose. Unavailable leaves
// a Starting operation to be tried again on the next pass, while SourceExpired makes it Failed.
awaitable<MediaResult<json>> fake_submission(std::shared_ptr<MediaRuntime>, Operation operation) {
  g_steps->add("submit " + operation.gid);
  co_return std::unexpected(g_steps->submission_error);
}

// Cancels as selection and submission does: journal first, then the table.
awaitable<MediaResult<json>> fake_cancel(MediaRuntime& runtime, Uuid id) {
  // The table stays locked across the journal write, so nobody else can change the entry between
  // the lookup and the assignment, and the iterator stays valid.
  auto table = co_await runtime.operations_table.lock();
  auto it = table->find(id);
  // An id that is not in the table is still logged, as "cancel ?", so an unexpected call shows up
  // in the comparison with the expected steps.
  g_steps->add("cancel " + (it == table->end() ? std::string("?") : it->second.gid));
  if (it == table->end()) co_return std::unexpected(MediaErrorCode::NotFound);
  // The change is made on a copy. If the journal refuses the write, the function returns early and
  // the table still shows the old state, in step with the journal.
  Operation cancelled = it->second;
  cancelled.state = OperationState::Cancelled;
  auto written = co_await journal_upsert(runtime.runtime, runtime.journal, cancelled);
  if (!written) co_return std::unexpected(written.error());
  it->second = cancelled;
  co_return json{{"id", id.to_string()}, {"state", "cancelled"}};
}

// Reports success but leaves the engine's scripted list as it is. The task is therefore still
// listed on the next pass, and its discard is asked for again.
awaitable<MediaResult<void>> fake_discard(MediaRuntime&, std::string gid) {
  g_steps->add("discard " + gid);
  co_return MediaResult<void>{};
}

// The real life-cycle handling, over the test's App.
LifecycleHandler lifecycle_of(App& app) {
  // The handler holds a reference to the App, not a copy, so the App has to outlive every
  // ReconcileSteps built from it.
  return [&app](aria2::Aria2Task task, std::string tag, bool announce) {
    return monitor::process_task_lifecycle(monitor::lifecycle_states(app), std::move(task),
                                           std::move(tag), announce);
  };
}

ReconcileSteps fake_steps(App& app) {
  return {&fake_submission, &fake_cancel, &fake_discard, lifecycle_of(app)};
}

// Copies the table while the lock is held and lets the lock go on return. Tests get a snapshot
// they can inspect freely, but it does not follow later passes; call again to see new state.
awaitable<OperationsTable> table_of(std::shared_ptr<MediaRuntime> media) {
  auto table = co_await media->operations_table.lock();
  co_return *table;
}
awaitable<DeferredEvents> deferred_of(std::shared_ptr<MediaRuntime> media) {
  auto events = co_await media->deferred_events.lock();
  co_return *events;
}

class MediaReconcileTest : public testing::TaskServiceTest {
 protected:
  MediaReconcileTest() {
    // The members are already built when the constructor body runs, so the log is usable from here
    // on. The manual clock is installed here too, before start() can create a runtime that would
    // look for one.
    g_steps = &steps_;
    clock_ = std::make_shared<testing::ManualClock>();
    app_->emplace<ClockState>(ClockState{clock_});
    // The lists the engine shows: hidden tasks go by gid, visible ones too.
    engine_.on("aria2.tellActive", [this](const testing::ScriptedRequest&) {
      std::lock_guard lock(mutex_);
      return ScriptedReply::result(active_);
    });
    // The reply to tellActive is worked out per request and follows set_engine_tasks(). These two
    // are fixed and empty, so whatever its status, a task in these tests appears through the
    // active list.
    engine_.on("aria2.tellWaiting", ScriptedReply::result(json::array()));
    engine_.on("aria2.tellStopped", ScriptedReply::result(json::array()));
  }
  ~MediaReconcileTest() override { g_steps = nullptr; }

  // Starts the runtime over the operations an earlier run left in the journal.
  std::shared_ptr<MediaRuntime> start(const std::vector<Operation>& earlier,
                                      MediaRuntimeTaskFn task = {}) {
    // The rows have to be in the journal before ensure_media_runtime() opens it, because they
    // stand for what a previous process wrote. This journal handle goes out of scope at the end of
    // the block, ahead of the runtime's own.
    if (!earlier.empty()) {
      fs::create_directories(data_dir());
      auto journal = MediaJournal::open_blocking(data_dir() / kJournalFileName);
      EXPECT_TRUE(journal.has_value());
      for (const Operation& op : earlier) EXPECT_TRUE((*journal)->upsert_blocking(op));
    }
    // With the default empty task function the tests call the passes themselves, one at a time.
    // Only the engine restart test hands in the real task spawner.
    app_->emplace<MediaState>(std::move(task));
    auto media = run(ensure_media_runtime(*app_));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in functions returning void. The same holds for journal_rows().
    EXPECT_TRUE(media.has_value());
    return *media;
  }
  void set_engine_tasks(json active) {
    std::lock_guard lock(mutex_);
    active_ = std::move(active);
  }
  fs::path data_dir() const { return shell_->app_data_dir().value(); }
  fs::path captures() const { return data_dir() / "media-captures"; }
  // Opens the journal file anew, so the result is what was really written and not the runtime's
  // table in memory. Comparing it with table_of() shows whether the two agree.
  std::map<Uuid, Operation> journal_rows() {
    auto journal = MediaJournal::open_blocking(data_dir() / kJournalFileName);
    EXPECT_TRUE(journal.has_value());
    std::map<Uuid, Operation> rows;
    auto loaded = (*journal)->load_blocking();
    EXPECT_TRUE(loaded.has_value());
    for (Operation& op : *loaded) rows.emplace(op.id, std::move(op));
    return rows;
  }
  OperationState rows_state(const Uuid& id) { return journal_rows().at(id).state; }
  bool hidden(const std::string& gid) { return run(tasks::is_hidden_task(state().policy, gid)); }

  StepLog steps_;
  std::shared_ptr<testing::ManualClock> clock_;
  // Guards active_, which the scripted tellActive reply reads while a test may be replacing it.
  std::mutex mutex_;
  // An explicit empty array: a default-constructed json is null, which would not be a list of
  // tasks.
  json active_ = json::array();
};

// Builds an operation with the fields its state calls for: an error when Failed, a selection and a
// submission id when Starting or Submitted. The submission id is kept apart from the operation's
// own by adding 100, so operation 7 is submitted as id_of(107).
Operation operation(int n, OperationState state, std::int64_t created) {
  Operation op = new_operation(id_of(n), "fp", created, Format::Mp4);
  op.gid = gid_of(n);
  op.state = state;
  if (state == OperationState::Failed) op.error = MediaErrorCode::ProbeFailed;
  if (state == OperationState::Starting || state == OperationState::Submitted) {
    op.selection = Selection{"v", std::nullopt, std::nullopt, Format::Mp4, 0, 0, 0};
    op.submission_id = id_of(100 + n);
  }
  return op;
}

TEST_F(MediaReconcileTest, OnePassMovesEachOperationOnByItsState) {
  const std::int64_t now = unix_time_ms();
  const std::int64_t day = 86'400'000;
  // Started with an empty journal and filled by hand below. Had the operations been passed to
  // start(), the Probing one would count as left over from an earlier run and be failed at once,
  // as the engine restart test shows.
  auto media = start({});
  std::vector<Operation> ops{
      operation(1, OperationState::Ready, now),            // expires now
      operation(2, OperationState::Probing, now),          // not yet
      operation(3, OperationState::Cancelled, now),        // hidden task left in the engine
      operation(4, OperationState::Failed, now),           // its task is gone already
      operation(5, OperationState::Submitted, now - day),  // retention over
      operation(6, OperationState::Submitted, now),        // kept
      operation(7, OperationState::Starting, now),         // submission still failing
  };
  // The indexes are one below the numbers used for ids: ops[0] is operation 1, ops[1] is operation
  // 2 with a minute left to live, and ops[4] is operation 5, whose retention ended a millisecond
  // ago.
  ops[0].expires_at = now;
  ops[1].expires_at = now + 60'000;
  ops[4].retain_until = now - 1;
  {
    auto table = run(table_of(media));
    ASSERT_TRUE(table.empty());
  }
  // Each operation goes into the journal and the table alike, since a pass works with both and a
  // difference between them would be a state of its own.
  for (const Operation& op : ops) {
    auto journal = media->journal;
    ASSERT_TRUE(journal->upsert_blocking(op));
    // The operation and the runtime are passed as parameters because a coroutine keeps its
    // parameters in its own frame. Captures would live in the lambda object, which is a temporary
    // here.
    run([](std::shared_ptr<MediaRuntime> m, Operation o) -> awaitable<void> {
      auto table = co_await m->operations_table.lock();
      table->insert_or_assign(o.id, o);
    }(media, op));
    run(tasks::set_hidden_task(state().policy, op.gid, op.state != OperationState::Submitted));
  }
  // The submitted operation 5 was left visible by the loop. Marking it hidden and deferring an
  // event for it gives its removal two leftovers to clear besides the journal row and the table
  // entry.
  run(tasks::set_hidden_task(state().policy, ops[4].gid, true));  // the mark a probe left
  run(defer_lifecycle_event(*media, ops[4].gid, {"task-monitor:complete", aria2::Aria2Task{}}));
  // Only tasks 1 and 3 are listed. Operation 4 is also finished, but with no task in the engine no
  // discard is expected for it.
  set_engine_tasks(json::array({media_task(gid_of(1), "paused", "awaiting-selection"),
                                media_task(gid_of(3), "paused", "awaiting-selection")}));

  testing::CapturedLog log;
  ASSERT_TRUE(run(reconcile_media_operations(media, fake_steps(*app_))).has_value());
  std::vector<std::string> calls = steps_.take();
  // Sorted so that the test checks which steps were asked for and not the order in which the pass
  // visited the operations.
  std::sort(calls.begin(), calls.end());
  // The expired probe is cancelled, but its task goes only on the next pass.
  EXPECT_EQ(calls, (std::vector<std::string>{"cancel " + gid_of(1), "discard " + gid_of(3),
                                             "submit " + gid_of(7)}));
  EXPECT_EQ(log.with_message("media: submission reconciliation pending code=unavailable").size(),
            1u);

  const auto table = run(table_of(media));
  // Seven operations went in and only operation 5, past its retention, has gone. Its journal row,
  // hidden mark and deferred event must go with it.
  EXPECT_EQ(table.size(), 6u);
  EXPECT_FALSE(table.contains(id_of(5)));
  EXPECT_EQ(table.at(id_of(1)).state, OperationState::Cancelled);
  EXPECT_EQ(table.at(id_of(7)).state, OperationState::Starting);
  EXPECT_FALSE(journal_rows().contains(id_of(5)));
  EXPECT_FALSE(hidden(gid_of(5)));
  EXPECT_TRUE(run(deferred_of(media)).empty());

  ASSERT_TRUE(run(reconcile_media_operations(media, fake_steps(*app_))).has_value());
  calls = steps_.take();
  std::sort(calls.begin(), calls.end());
  // Operation 1 is now Cancelled with its task still listed, so this pass discards it. Number 3
  // comes up again because the fake discard removed nothing, and number 7 because it is still
  // Starting.
  EXPECT_EQ(calls, (std::vector<std::string>{"discard " + gid_of(1), "discard " + gid_of(3),
                                             "submit " + gid_of(7)}));
}

TEST_F(MediaReconcileTest, AStartingOperationWhoseProbeTaskIsGoneFails) {
  const std::int64_t now = unix_time_ms();
  auto media = start({operation(7, OperationState::Starting, now)});
  steps_.submission_error = MediaErrorCode::SourceExpired;
  ASSERT_TRUE(run(reconcile_media_operations(media, fake_steps(*app_))).has_value());
  // Both the memory table and the journal must show the failure, or a restart would bring the
  // operation back as Starting. The braced list works only because OperationsTable is the same
  // type as the map journal_rows() returns.
  for (const auto& ops : {run(table_of(media)), journal_rows()}) {
    const Operation& op = ops.at(id_of(7));
    EXPECT_EQ(op.state, OperationState::Failed);
    EXPECT_EQ(op.error, MediaErrorCode::SourceExpired);
  }
}

TEST_F(MediaReconcileTest, AJournalThatCannotDeleteKeepsTheOperationWhole) {
  const std::int64_t now = unix_time_ms();
  Operation old = operation(5, OperationState::Cancelled, now - 2 * 86'400'000);
  old.retain_until = now - 1;
  auto media = start({old});
  // Starting the runtime already hid the task of the operation it loaded; without that the later
  // checks of the hidden mark would prove nothing.
  ASSERT_TRUE(hidden(old.gid));
  run(defer_lifecycle_event(*media, old.gid, {"task-monitor:error", aria2::Aria2Task{}}));
  auto other = database::Connection::open(data_dir() / kJournalFileName, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other.has_value());
  // BEGIN IMMEDIATE takes SQLite's write lock on the second connection, and it is held until the
  // ROLLBACK. Reads still work in the meantime, but the runtime cannot delete its row.
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE;"));

  testing::CapturedLog log;
  // media_runtime_pass() logs a failed reconciliation and hands nothing back, so the test looks at
  // the log. Passes 1 and 2 are not sweep passes, which keeps the capture sweep out of this test.
  run(media_runtime_pass(*app_, media, fake_steps(*app_), 1));
  EXPECT_EQ(log.with_message("media: operation reconciliation failed code=unavailable").size(), 1u);
  // The table entry, the hidden mark and the deferred event all survive the failed delete, so the
  // next pass finds everything it needs to try again.
  EXPECT_TRUE(run(table_of(media)).contains(old.id));
  EXPECT_TRUE(hidden(old.gid));
  EXPECT_EQ(run(deferred_of(media)).size(), 1u);

  ASSERT_TRUE(other->execute_batch("ROLLBACK;"));
  run(media_runtime_pass(*app_, media, fake_steps(*app_), 2));
  EXPECT_FALSE(run(table_of(media)).contains(old.id));
  EXPECT_FALSE(journal_rows().contains(old.id));
  EXPECT_FALSE(hidden(old.gid));
  EXPECT_TRUE(run(deferred_of(media)).empty());
}

TEST_F(MediaReconcileTest, HeldBackEventsReachTheHistoryOnceSubmitted) {
  open_database();
  const std::int64_t now = unix_time_ms();
  Operation probe = operation(1, OperationState::Ready, now);
  // The runtime must exist before the notification arrives: it owns the deferred events, and
  // without one nothing is held back. The Ready operation is then put in its journal and table by
  // hand.
  auto media = start({});
  ASSERT_TRUE(media->journal->upsert_blocking(probe));
  run([](std::shared_ptr<MediaRuntime> m, Operation o) -> awaitable<void> {
    auto table = co_await m->operations_table.lock();
    table->insert_or_assign(o.id, o);
  }(media, probe));
  run(tasks::set_hidden_task(state().policy, probe.gid, true));

  // The listener meets a completion of the hidden probe task: held back.
  engine_.on("aria2.tellStatus",
             ScriptedReply::result(media_task(probe.gid, "complete", "complete")));
  auto handled = run(services::events::handle_aria2_notification(
      *app_, state(), probe.gid, services::events::Aria2EventKind::DownloadComplete));
  ASSERT_TRUE(handled.has_value());
  const DeferredEvents held = run(deferred_of(media));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.at(probe.gid).event, "task-monitor:complete");
  EXPECT_EQ(held.at(probe.gid).task.status, "complete");
  ASSERT_TRUE(held.at(probe.gid).task.media.has_value());

  // True only when the query succeeds and also finds a record for the gid; the outer check is for
  // the read, the inner one for the row.
  auto history = [&] {
    auto row = run(database::get_history_record(*db_, probe.gid));
    return row && row->has_value();
  };
  // Not submitted yet: it stays held.
  run(deliver_deferred_events(media, lifecycle_of(*app_)));
  EXPECT_FALSE(history());
  EXPECT_EQ(run(deferred_of(media)).size(), 1u);

  // Only the table changes; the journal row still says Ready. That the event is delivered
  // afterwards shows that delivery does not go by the journal.
  run([](std::shared_ptr<MediaRuntime> m, Uuid id) -> awaitable<void> {
    auto table = co_await m->operations_table.lock();
    table->at(id).state = OperationState::Submitted;
  }(media, probe.id));
  // A submission shows the task in the lists.
  run(tasks::set_hidden_task(state().policy, probe.gid, false));
  run(deliver_deferred_events(media, lifecycle_of(*app_)));
  EXPECT_TRUE(history());
  EXPECT_TRUE(run(deferred_of(media)).empty());
}

TEST_F(MediaReconcileTest, WithoutAMediaRuntimeNothingIsHeldBack) {
  // MediaState is present but start() is never called, so there is no runtime to hold an event.
  // The handler must succeed without asking the engine for the task's status, and must not create
  // a runtime on the way.
  app_->emplace<MediaState>();
  run(tasks::set_hidden_task(state().policy, gid_of(1), true));
  auto handled = run(services::events::handle_aria2_notification(
      *app_, state(), gid_of(1), services::events::Aria2EventKind::DownloadError));
  EXPECT_TRUE(handled.has_value());
  EXPECT_TRUE(engine_.requests_for("aria2.tellStatus").empty());
  EXPECT_EQ(app_->state<MediaState>()->runtime(), nullptr);
}

// --- the capture sweep ---

class CaptureSweepTest : public MediaReconcileTest {
 protected:
  // A capture directory with one stream file.
  fs::path capture(int n) {
    // The directory name is the hyphenated lower-case form of the id, the only form the sweep
    // treats as a capture.
    const fs::path dir = captures() / id_of(n).to_string();
    testing::write_file(dir / "0", "bytes");
    return dir;
  }
  void sweep_at(std::chrono::seconds later) {
    // Files get their times from the real system clock, so the manual clock is set relative to it.
    // The offset is then, to within the test's running time, the age the sweep sees; a negative
    // one puts the files in the future.
    clock_->set_system_time(std::chrono::system_clock::now() + later);
    testing::CapturedLog log;
    auto swept = run(sweep_captures(*app_, media_));
    EXPECT_TRUE(swept.has_value());
  }
  // getOption calls that reached the engine, alone or inside a multicall.
  std::size_t option_reads() const {
    std::size_t n = engine_.requests_for("aria2.getOption").size();
    for (const auto& batch : engine_.requests_for("system.multicall")) {
      // The calls of a multicall are in its first parameter, an array of objects with a
      // methodName. The comparison adds 1 for each getOption and 0 for anything else.
      for (const auto& call : batch.params[0]) n += call["methodName"] == "aria2.getOption";
    }
    return n;
  }
  // Multicalls that listed the tasks rather than read options.
  std::size_t snapshots() const {
    std::size_t n = 0;
    for (const auto& batch : engine_.requests_for("system.multicall")) {
      // A batch is judged by its first call, and the size check comes first so that an empty batch
      // is not indexed.
      n += batch.params[0].size() > 0 && batch.params[0][0]["methodName"] != "aria2.getOption";
    }
    return n;
  }
  // This initialiser runs after the MediaReconcileTest constructor, so the clock and the scripted
  // lists are in place when the runtime starts.
  std::shared_ptr<MediaRuntime> media_ = start({});
  const std::chrono::seconds kDayAndTwo{86'402};
};

TEST_F(CaptureSweepTest, RemovesOnlyIdleCapturesNothingRefersTo) {
  const fs::path idle = capture(1);
  const fs::path of_operation = capture(2);
  const fs::path of_task = capture(3);
  const fs::path of_finished_task = capture(4);
  // Kept by an operation's capture ids, whatever its state.
  Operation op = operation(9, OperationState::Failed, unix_time_ms());
  op.capture_ids = {id_of(2)};
  run([](std::shared_ptr<MediaRuntime> m, Operation o) -> awaitable<void> {
    auto table = co_await m->operations_table.lock();
    table->insert_or_assign(o.id, o);
  }(media_, op));
  // Kept by a paused task's input plan; a completed task keeps nothing.
  InputPlan plan;
  plan.tracks.push_back(
      {"v", "video", {"http://127.0.0.1:29110/media/v2/assets/" + id_of(3).to_string() + "/0"}, 0});
  InputPlan finished_plan;
  finished_plan.manifests.push_back(
      {"http://localhost/media/v2/assets/" + id_of(4).to_string() + "/1", "#EXTM3U"});
  set_engine_tasks(
      json::array({engine_task(gid_of(3), "paused"), engine_task(gid_of(4), "complete")}));
  engine_.on("aria2.getOption", [&](const testing::ScriptedRequest& request) {
    // The gid is read as the last parameter, so anything that precedes it in the call does not
    // matter.
    const std::string gid = request.params.back();
    const InputPlan& which = gid == gid_of(3) ? plan : finished_plan;
    return ScriptedReply::result({{"dir", "/downloads"}, {"media-input", write_input_plan(which)}});
  });

  sweep_at(10s);
  for (const auto& dir : {idle, of_operation, of_task, of_finished_task})
    EXPECT_TRUE(fs::exists(dir));
  // The only difference from the sweep before is the age: at ten seconds all four captures stay,
  // at 86,402 seconds the two that nothing refers to go.
  sweep_at(kDayAndTwo);
  EXPECT_FALSE(fs::exists(idle));
  EXPECT_TRUE(fs::exists(of_operation));
  EXPECT_TRUE(fs::exists(of_task));
  EXPECT_FALSE(fs::exists(of_finished_task));
  // Two sweeps at one read each. The completed task's options are never asked for, which is why
  // the capture named in its plan does not count as in use.
  EXPECT_EQ(option_reads(), 2u);  // the paused task, twice
}

// A long queue's options are read a batch at a time, not one call per task.
TEST_F(CaptureSweepTest, ReadsTheOptionsOfALongQueueInBatches) {
  const fs::path idle = capture(1);
  json many = json::array();
  // The gids run from gid_of(100) to gid_of(249), so none of them meets gid_of(99), the completed
  // task added below.
  for (int i = 0; i < 150; ++i) many.push_back(engine_task(gid_of(100 + i), "paused"));
  many.push_back(engine_task(gid_of(99), "complete"));
  set_engine_tasks(many);
  engine_.on("aria2.getOption", ScriptedReply::result({{"dir", "/downloads"}}));
  sweep_at(kDayAndTwo);
  EXPECT_FALSE(fs::exists(idle));
  EXPECT_TRUE(engine_.requests_for("aria2.getOption").empty());
  // Subtracting the multicalls that listed tasks leaves those that read options: two for 150
  // paused tasks. The next check shows that the completed one was left out, as it would have made
  // 151.
  EXPECT_EQ(engine_.requests_for("system.multicall").size() - snapshots(), 2u);
  EXPECT_EQ(option_reads(), 150u);
}

TEST_F(CaptureSweepTest, AnyFreshEntryOrAFutureTimeKeepsACapture) {
  const fs::path dir = capture(1);
  // The directory itself is old, its stream was written just now.
  const timespec old_times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), old_times, 0), 0);
  sweep_at(std::chrono::seconds(10));
  EXPECT_TRUE(fs::exists(dir));
  // A clock behind the files: newest lies in the future.
  sweep_at(-std::chrono::seconds(3600));
  EXPECT_TRUE(fs::exists(dir));
  sweep_at(kDayAndTwo);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(CaptureSweepTest, LeavesEntriesThatAreNotCanonicalCaptureDirectories) {
  fs::create_directories(captures());
  const std::string plain_name = id_of(1).to_string();
  testing::write_file(captures() / plain_name, "a file named like a capture");
  const fs::path target = capture(2);
  const fs::path link = captures() / id_of(3).to_string();
  fs::create_directory_symlink(target, link);
  // The same kind of id written without hyphens. Uuid::parse accepts that form, so a name that
  // merely parses is not enough to be swept.
  const fs::path simple = captures() / id_of(4).to_simple_string();
  testing::write_file(simple / "0", "x");
  const fs::path other = captures() / "notes";
  fs::create_directories(other);
  sweep_at(kDayAndTwo);
  EXPECT_TRUE(fs::exists(captures() / plain_name));
  // is_symlink looks at the link itself. fs::exists would follow it and report false, because the
  // sweep has removed the directory it points to.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(simple));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(fs::exists(target));  // the real capture behind the link goes
}

TEST_F(CaptureSweepTest, UnknowableTaskCapturesPreventEveryRemoval) {
  const fs::path dir = capture(1);
  set_engine_tasks(json::array({engine_task(gid_of(3), "active")}));
  struct Row {
    const char* name;
    ScriptedReply reply;
  };
  // In the first row the engine refuses to give the options; in the second the plan lacks its
  // tracks and keys. Either way the task might be using any capture, so the sweep succeeds but
  // removes nothing.
  const std::vector<Row> rows{
      {"unreadable options", ScriptedReply::error(1, "GID not found")},
      {"an input plan that does not read",
       ScriptedReply::result({{"media-input", R"({"manifests":[]})"}})},
  };
  for (const auto& [name, reply] : rows) {
    SCOPED_TRACE(name);
    engine_.on("aria2.getOption", reply);
    sweep_at(kDayAndTwo);
    EXPECT_TRUE(fs::exists(dir));
  }
  engine_.on("aria2.getOption", ScriptedReply::result({{"media-input", ""}}));
  sweep_at(kDayAndTwo);
  // The same old capture goes as soon as the task's options can be read, so it was the doubt about
  // the task that kept it.
  EXPECT_FALSE(fs::exists(dir));
}

// Makes `file` impossible to remove: read-only parent for a normal user, the
// immutable flag for root (which ignores permissions). False when neither works.
bool pin_file(const fs::path& file, bool pin) {
  if (::geteuid() != 0) {
    // Removing a file needs write permission on its directory, not on the file, so the parent
    // loses its write bit and gets it back on unpinning. The call throws if the permissions cannot
    // be changed.
    fs::permissions(file.parent_path(),
                    pin ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::owner_all);
    return true;
  }
  // Opening read-only is enough for the flag calls, and it is needed for unpinning: an immutable
  // file cannot be opened for writing, even by root.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Changes one bit of the flags just read, so others already set on the file are kept. On a
    // file system without such flags the first ioctl fails and the function returns false.
    flags = pin ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST_F(CaptureSweepTest, ACaptureThatCannotBeRemovedEndsTheSweepWithAWarning) {
  const fs::path dir = capture(1);
  // The file sits one level down so that pinning it makes only "locked" read-only for a normal
  // user, not the capture directory itself.
  const fs::path file = dir / "locked" / "f";
  testing::write_file(file, "x");
  if (!pin_file(file, true)) GTEST_SKIP() << "no way to pin a file here";
  clock_->set_system_time(std::chrono::system_clock::now() + kDayAndTwo);
  testing::CapturedLog log;
  run(media_runtime_pass(*app_, media_, fake_steps(*app_), 720));
  // Unpinned right after the pass and with EXPECT, so the test carries on to the later passes and
  // does not leave a file behind that cannot be deleted.
  EXPECT_TRUE(pin_file(file, false));
  EXPECT_EQ(log.with_message("media capture cleanup failed: unavailable").size(), 1u);
  // Pass 721 does not sweep; 1440 does.
  run(media_runtime_pass(*app_, media_, fake_steps(*app_), 721));
  EXPECT_TRUE(fs::exists(dir));
  // Sweeps come at multiples of 720: at five seconds a pass, 720 × 5 is 3,600 seconds, or once an
  // hour. The clock still stands where it was for pass 720, so the capture is old enough and the
  // only change is that it can be removed.
  run(media_runtime_pass(*app_, media_, fake_steps(*app_), 1440));
  EXPECT_FALSE(fs::exists(dir));
}

// --- the task itself ---

TEST_F(MediaReconcileTest, AfterAnEngineRestartTheTaskReconcilesWhatTheEarlierRunLeft) {
  // The earlier run left a submission half done, a cancelled probe whose
  // task the restarted engine restored from its session, and a probe.
  const std::int64_t now = unix_time_ms();
  const Operation starting = operation(1, OperationState::Starting, now);
  const Operation cancelled = operation(2, OperationState::Cancelled, now);
  const Operation probing = operation(3, OperationState::Probing, now);
  set_engine_tasks(json::array({media_task(gid_of(2), "paused", "awaiting-selection")}));
  // The starting operation's probe task is gone: the submission says so.
  steps_.submission_error = MediaErrorCode::SourceExpired;
  testing::write_file(captures() / id_of(5).to_string() / "0", "old");

  run(tasks::reset_task_service(state()));  // what every engine start does
  auto media = start({starting, cancelled, probing}, media_runtime_task_spawner(fake_steps(*app_)));
  // The first pass runs at once, then the task waits five seconds.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(clock_->requested(), (std::vector<Clock::Duration>{kReconcileInterval}));
  std::vector<std::string> calls = steps_.take();
  std::sort(calls.begin(), calls.end());
  // The cancelled probe's restored task is discarded; the earlier run's
  // probe failed at the start and left no task.
  EXPECT_EQ(calls, (std::vector<std::string>{"discard " + gid_of(2), "submit " + gid_of(1)}));
  EXPECT_EQ(rows_state(probing.id), OperationState::Failed);
  const auto rows = journal_rows();
  EXPECT_EQ(rows.at(starting.id).state, OperationState::Failed);
  EXPECT_EQ(rows.at(starting.id).error, MediaErrorCode::SourceExpired);
  // The first pass swept: the capture is fresh, so it stays.
  EXPECT_TRUE(fs::exists(captures() / id_of(5).to_string()));

  // Runtime services started again after the restart find the same runtime
  // and start no second task.
  EXPECT_EQ(run(ensure_media_runtime(*app_)).value(), media);
  // Makes the capture old enough to be removed before the next pass runs. If it is still there
  // afterwards, that is because the pass did not sweep and not because the files are fresh.
  clock_->set_system_time(std::chrono::system_clock::now() + std::chrono::seconds(86'402));
  clock_->advance(kReconcileInterval);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // Two requested sleeps for two passes, one before and one after the advance. A second task
  // started by the repeated ensure_media_runtime() would have added sleeps of its own.
  EXPECT_EQ(clock_->requested().size(), 2u);
  // Pass 1 does not sweep.
  EXPECT_TRUE(fs::exists(captures() / id_of(5).to_string()));
}

}  // namespace
}  // namespace kestrune::media::reconcile_integration_test
