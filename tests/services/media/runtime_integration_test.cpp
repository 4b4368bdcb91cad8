// The media runtime over a real journal file in the test's application data
// directory: one initialisation for concurrent callers, the operations of an
// earlier run restored, obstacles that keep it unavailable until they go, and
// later engine starts that reuse it.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "app/log.h"
#include "database/sqlite.h"
#include "services/config/store.h"
#include "services/media/runtime.h"
#include "services/runtime_services.h"
#include "services/tasks/policy.h"
#include "services/tasks/task_service.h"
#include "shell/shell.h"
#include "support/captured_log.h"
#include "support/fixtures.h"

namespace kestrune::media::runtime_integration_test {
namespace {

namespace fs = std::filesystem;

// The number is padded to twelve digits to fill the last group, so 7 ends in 000000000007. It must
// not be negative: the minus sign would make the text no UUID, and the empty parse result is
// dereferenced.
Uuid id_of(int n) {
  return *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n));
}

// Takes the lock and returns a copy, so a test can look at the table without holding it. The
// pointer is passed by value so that the coroutine frame keeps the runtime alive while it waits
// for the lock.
awaitable<OperationsTable> copy_table(std::shared_ptr<MediaRuntime> media) {
  auto table = co_await media->operations_table.lock();
  co_return *table;
}

awaitable<DeferredEvents> copy_deferred(std::shared_ptr<MediaRuntime> media) {
  auto events = co_await media->deferred_events.lock();
  co_return *events;
}

class MediaRuntimeTest : public testing::AppTest {
 protected:
  MediaRuntimeTest() {
    // The task service is registered before the media state is used, because initialisation picks
    // it up from the app and keeps it in the runtime.
    tasks_ = tasks::new_task_service_state(1, "");
    app_->manage(tasks_);
    // The function given to MediaState stands in for what a successful initialisation spawns: it
    // counts the calls and remembers the runtime. It holds a weak pointer, so the fixture does not
    // extend the runtime's life.
    app_->emplace<MediaState>([this](App&, std::weak_ptr<MediaRuntime> runtime) {
      ++spawned_;
      spawned_runtime_ = std::move(runtime);
    });
  }

  fs::path data_dir() const { return shell_->app_data_dir().value(); }
  fs::path journal_path() const { return data_dir() / kJournalFileName; }

  // Writes operations as an earlier run left them.
  void journal_rows(const std::vector<Operation>& operations) {
    fs::create_directories(data_dir());
    auto journal = MediaJournal::open_blocking(journal_path());
    ASSERT_TRUE(journal.has_value());
    for (const Operation& op : operations) ASSERT_TRUE((*journal)->upsert_blocking(op));
  }
  // Reads through a journal opened just for this, so the result is what reached the disk and not
  // what the runtime holds in memory.
  std::vector<Operation> journal_contents() {
    auto journal = MediaJournal::open_blocking(journal_path());
    EXPECT_TRUE(journal.has_value());
    auto rows = (*journal)->load_blocking();
    EXPECT_TRUE(rows.has_value());
    return *rows;
  }

  MediaResult<std::shared_ptr<MediaRuntime>> ensure() { return run(ensure_media_runtime(*app_)); }
  bool hidden(const std::string& gid) { return run(tasks::is_hidden_task(tasks_->policy, gid)); }
  std::size_t table_size(const std::shared_ptr<MediaRuntime>& media) {
    return run(copy_table(media)).size();
  }

  std::shared_ptr<tasks::TaskServiceState> tasks_;
  // Atomic because the spawn function may run on a runtime thread while the test reads the count
  // on its own.
  std::atomic<int> spawned_{0};
  std::weak_ptr<MediaRuntime> spawned_runtime_;
};

// Builds an operation with the fields its state calls for: an error for Failed, a selection and a
// submission id for Starting and Submitted. With n = 3 the gid is 0000000000000003 and the
// submission id is id_of(103), so submission ids stay apart from operation ids while n is below
// 100.
Operation in_state(int n, OperationState state) {
  Operation op = new_operation(id_of(n), "fp", 1'700'000'000'000, Format::Mp4);
  op.gid = fmt::format("{:016x}", n);
  op.state = state;
  if (state == OperationState::Failed) op.error = MediaErrorCode::ProbeFailed;
  if (state == OperationState::Starting || state == OperationState::Submitted) {
    op.selection = Selection{"v", std::nullopt, std::nullopt, Format::Mp4, 0, 0, 0};
    op.submission_id = id_of(100 + n);
  }
  return op;
}

TEST_F(MediaRuntimeTest, CreatesTheDataDirectoryAndStartsEmptyAndOnce) {
  ASSERT_FALSE(fs::exists(data_dir()));
  // The state exists from the start but holds no runtime until the first successful call.
  EXPECT_EQ(app_->state<MediaState>()->runtime(), nullptr);
  auto media = ensure();
  ASSERT_TRUE(media.has_value());
  EXPECT_TRUE(fs::exists(journal_path()));
  EXPECT_EQ(table_size(*media), 0u);
  EXPECT_EQ(spawned_, 1);
  EXPECT_EQ(spawned_runtime_.lock(), *media);
  EXPECT_EQ(app_->state<MediaState>()->runtime(), *media);
  EXPECT_EQ((*media)->task_service, tasks_);
}

TEST_F(MediaRuntimeTest, ConcurrentCallersShareOneInitialisation) {
  testing::CapturedLog logs;
  // Both callers are under way before the first can touch the disk: the
  // blocking pool (two threads) is held until both have been started.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // One waiting job for each of the two pool threads. With fewer, the first caller could finish
  // its disk work before the second one starts, and the test would pass without any overlap.
  for (int i = 0; i < 2; ++i) asio::post(runtime_->blocking_pool(), [open] { open.wait(); });
  auto first =
      asio::co_spawn(runtime_->task_executor(), ensure_media_runtime(*app_), asio::use_future);
  auto second =
      asio::co_spawn(runtime_->task_executor(), ensure_media_runtime(*app_), asio::use_future);
  // Gives both coroutines time to run up to the held pool. The gate must then open before the
  // first get(), or the callers and this thread would wait for each other forever.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate.set_value();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(spawned_, 1);
  EXPECT_EQ(logs.with_message("media: runtime initialized").size(), 1u);
}

TEST_F(MediaRuntimeTest, RestoresOneOperationInEachState) {
  const OperationState states[] = {OperationState::Probing,   OperationState::Ready,
                                   OperationState::Starting,  OperationState::Submitted,
                                   OperationState::Cancelled, OperationState::Failed};
  std::vector<Operation> earlier;
  // The index is id, gid and position in states at once, so earlier[3] is the Submitted one and
  // the last loop can compare by i.
  for (int i = 0; i < 6; ++i) earlier.push_back(in_state(i, states[i]));
  journal_rows(earlier);
  // The submitted download was hidden while it was probed; it shows now.
  run(tasks::set_hidden_task(tasks_->policy, earlier[3].gid, true));

  auto media = ensure();
  ASSERT_TRUE(media.has_value());
  std::map<Uuid, Operation> expected;
  // Iterates over copies, so earlier keeps the states as written. Probing and Ready cannot go on
  // after a restart and are expected as Failed with SourceExpired; the other four must come back
  // unchanged.
  for (Operation op : earlier) {
    if (op.state == OperationState::Probing || op.state == OperationState::Ready) {
      op.state = OperationState::Failed;
      op.error = MediaErrorCode::SourceExpired;
    }
    expected.insert_or_assign(op.id, op);
  }
  const OperationsTable table = run(copy_table(*media));
  EXPECT_EQ(table, expected);
  std::map<Uuid, Operation> stored;
  // The same expectation is held against the file: the two changed states have to be written back,
  // not just corrected in memory.
  for (Operation& op : journal_contents()) stored.insert_or_assign(op.id, std::move(op));
  EXPECT_EQ(stored, expected);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // The other five are hidden, including the cancelled and failed ones, although the test did
    // not hide them itself. Loading therefore sets the flag in both directions.
    EXPECT_EQ(hidden(earlier[i].gid), states[i] != OperationState::Submitted);
  }
}

TEST_F(MediaRuntimeTest, AnObstacleKeepsItUnavailableUntilItIsGone) {
  fs::create_directories(journal_path());  // a directory where the file belongs
  // Two rounds, because the first failure must neither be remembered as a result nor leave half a
  // runtime behind.
  for (int i = 0; i < 2; ++i) {
    auto media = ensure();
    ASSERT_FALSE(media.has_value());
    EXPECT_EQ(media.error(), MediaErrorCode::Unavailable);
  }
  EXPECT_EQ(spawned_, 0);
  EXPECT_EQ(app_->state<MediaState>()->runtime(), nullptr);
  // The removal works because the directory is still empty; fs::remove does not delete one with
  // contents.
  fs::remove(journal_path());
  EXPECT_TRUE(ensure().has_value());
  EXPECT_EQ(spawned_, 1);
}

TEST_F(MediaRuntimeTest, AFailedRewriteIsTriedAgainByTheNextCall) {
  // Operation 1 has to be rewritten as Failed on loading, operation 2 needs no change. The rewrite
  // is the step that the lock below blocks.
  journal_rows({in_state(1, OperationState::Probing), in_state(2, OperationState::Submitted)});
  auto other = database::Connection::open(journal_path(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other.has_value());
  // BEGIN IMMEDIATE takes SQLite's write lock but lets others read. The runtime can therefore load
  // the rows and fails when it writes the first one back, as the logged id shows.
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE;"));  // another writer holds the file
  testing::CapturedLog logs;
  auto refused = ensure();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), MediaErrorCode::Unavailable);
  EXPECT_TRUE(logs.contains_prefix("media: journal upsert failed id=" + id_of(1).to_string()));
  EXPECT_EQ(spawned_, 0);

  ASSERT_TRUE(other->execute_batch("ROLLBACK;"));
  auto media = ensure();
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ(spawned_, 1);
  // Had the refused attempt been treated as done, the row would still be Probing and carry no
  // error.
  for (const Operation& op : journal_contents()) {
    if (op.id == id_of(1)) {
      EXPECT_EQ(op.error, MediaErrorCode::SourceExpired);
    }
  }
}

TEST_F(MediaRuntimeTest, ADamagedRowNoLongerKeepsMediaCaptureDown) {
  journal_rows({in_state(1, OperationState::Submitted)});
  {
    auto c = database::Connection::open(journal_path(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c.has_value());
    // After formatting, the doubled brace is a single one and the record reads {"id": with nothing
    // behind it, which is not valid JSON. The row has a proper id, so the log can name it.
    ASSERT_TRUE(c->execute_batch(fmt::format(
        "INSERT INTO operations (id, retain_until, record) VALUES ('{}', 0, '{{\"id\":');",
        id_of(2).to_string())));
  }
  testing::CapturedLog logs;
  auto media = ensure();
  ASSERT_TRUE(media.has_value());
  // The damaged row is left out and the good one beside it is still loaded; one bad record does
  // not fail the start.
  EXPECT_EQ(table_size(*media), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, kJournalLogTarget,
                            "media: journal row quarantined id=" + id_of(2).to_string()));
}

TEST_F(MediaRuntimeTest, LaterEngineStartsReuseTheRuntimeWithoutReloading) {
  journal_rows({in_state(1, OperationState::Submitted)});
  auto media = ensure();
  ASSERT_TRUE(media.has_value());
  // Written behind the runtime's back: a reload would pick it up.
  journal_rows({in_state(2, OperationState::Cancelled)});
  run(tasks::reset_task_service(*tasks_));  // what an engine start does to the task service
  auto again = ensure();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *media);
  EXPECT_EQ(table_size(*again), 1u);
  EXPECT_EQ(spawned_, 1);
  // A reload would have hidden this gid, as it does for a cancelled operation restored from the
  // journal. The flag being unset confirms, along with the table size, that the file was not read
  // again.
  EXPECT_FALSE(hidden(in_state(2, OperationState::Cancelled).gid));
}

TEST_F(MediaRuntimeTest, DeferredEventsKeepTheLatestPerGid) {
  auto media = ensure();
  ASSERT_TRUE(media.has_value());
  aria2::Aria2Task task;
  task.gid = "00000000000000aa";
  task.status = "error";
  run(defer_lifecycle_event(**media, task.gid, {"task-monitor:error", task}));
  // The same task object is changed and deferred again under the same gid. The second event
  // replaces the first, so whoever handles them later sees the final status and not both.
  task.status = "complete";
  run(defer_lifecycle_event(**media, task.gid, {"task-monitor:complete", task}));
  const DeferredEvents events = run(copy_deferred(*media));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.at(task.gid).event, "task-monitor:complete");
  EXPECT_EQ(events.at(task.gid).task.status, "complete");
}

// Without a task service the start spawns nothing, so no engine is needed.
class MediaRuntimeStartTest : public testing::AppTest {
 protected:
  MediaRuntimeStartTest() {
    app_->emplace<MediaState>();
    config::install_config_stores(*app_);
  }
};

TEST_F(MediaRuntimeStartTest, TheRuntimeServicesStartLogsAFailureAndGoesOn) {
  // A directory in place of the journal file makes the media initialisation fail, as in the
  // obstacle test above.
  fs::create_directories(shell_->app_data_dir().value() / kJournalFileName);
  testing::CapturedLog logs;
  // The function supplies a fixed local time of day, so the start does not depend on when the test
  // runs.
  auto started = run(services::runtime_services_start(*app_, [] {
    return services::speed::LocalMoment{0, 12, 0};
  }));
  EXPECT_TRUE(logs.contains(log::Level::Warn, services::kRuntimeServicesLogTarget,
                            "media: initialization unavailable code=unavailable"));
  EXPECT_TRUE(started.has_value());
  // This message belongs to a different service, so its presence shows that the start carried on
  // past the media failure.
  EXPECT_TRUE(logs.contains_prefix("runtime_services: TaskServiceState not available"));
}

}  // namespace
}  // namespace kestrune::media::runtime_integration_test
