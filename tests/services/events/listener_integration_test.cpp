// The event listener and the life-cycle handling against a real aria2c behind
// vantoro, downloading from the local test server: a finished download gets
// one history row and one event, a failed one an error row, a pause its event,
// a download that finished while no listener was connected is recorded by
// the reconciliation when it connects, and the page hears of an add once.

#include <gtest/gtest.h>

#include "database/history.h"
#include "database/history_db.h"
#include "services/downloads/submission.h"
#include "services/events/listener.h"
#include "services/tasks/history_record.h"
#include "services/tasks/task_service.h"
#include "support/captured_log.h"
#include "support/engine_fixture.h"
#include "support/eventually.h"
#include "support/fixtures.h"
#include "support/http_server.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test starts with a running engine, a task service state holding that engine's port and
// secret, and an open history database. The listener is left to the test, so a download can also
// be finished before anything is listening.
class EngineEventsTest : public AppTest {
 protected:
  EngineEventsTest() : engine_(tmp_.path() / "engine") {
    engine_.start();
    tasks_ = tasks::new_task_service_state(engine_.rpc_port(), engine_.secret());
    app_->manage(tasks_);
    db_ = &app_->emplace<database::DatabaseState>(*runtime_);
    // The database has to be open before a listener starts, because reconciliation on connecting
    // already writes rows. A constructor cannot use the ASSERT macros, so a failure is thrown
    // instead.
    auto opened = run(database::open_database_state(*app_));
    if (!opened) throw std::runtime_error(opened.error().to_string());
  }
  // The listener is ended while the runtime still runs, and the members it works with, such as the
  // engine and the task state, are destroyed only after this body.
  ~EngineEventsTest() override {
    stop_listener();
    runtime_->shutdown();
  }

  // `listening` is the total number of listening lines the log must hold, not the number of new
  // ones. A restart with the same log has to pass 2, since 1 would already be met by the first
  // connection.
  void start_listener(CapturedLog& log, std::size_t listening = 1) {
    stop_ = services::events::spawn_aria2_event_listener(*app_, tasks_);
    ASSERT_TRUE(eventually(
        [&] { return log.count("aria2_events: websocket listening") >= listening; }, 20s));
  }
  // A moved-from optional still holds a value, so the reset is what makes a second call, such as
  // the one from the destructor, do nothing.
  void stop_listener() {
    if (stop_) run(services::stop_joinable_service(std::move(*stop_)));
    stop_.reset();
  }
  // Goes straight to the engine's RPC and past the application's submission, so the application
  // learns of the task only through the listener.
  std::string add(const std::string& url) {
    return engine_.result("aria2.addUri", {json::array({url})}).get<std::string>();
  }
  std::string status_of(const std::string& gid) {
    return engine_.result("aria2.tellStatus", {gid, json::array({"status"})})["status"];
  }
  // A failed read and a missing row both give nullopt, so a polling caller simply tries again.
  std::optional<database::HistoryRecord> row(const std::string& gid) {
    auto record = run(database::get_history_record(*db_, gid));
    return record ? *record : std::nullopt;
  }
  std::size_t rows() {
    auto all = run(database::list_history_records(*db_, std::nullopt));
    return all ? all->size() : 0;
  }

  EngineFixture engine_;
  HttpServer server_;
  std::shared_ptr<tasks::TaskServiceState> tasks_;
  database::DatabaseState* db_ = nullptr;
  // Holds a value only between start_listener and stop_listener.
  std::optional<services::EventListenerHandle> stop_;
};

TEST_F(EngineEventsTest, AFinishedDownloadGetsOneRowAndOneEvent) {
  server_.serve_bytes("/report.pdf", std::string(64 * 1024, 'r'));
  CapturedLog log;
  start_listener(log);
  const std::string gid = add(server_.url("/report.pdf"));
  ASSERT_TRUE(eventually([&] { return row(gid).has_value(); }, 30s));
  auto record = *row(gid);
  EXPECT_EQ(record.status, "complete");
  EXPECT_EQ(record.name, "report.pdf");
  EXPECT_EQ(record.task_type, "uri");
  EXPECT_EQ(record.uri, server_.url("/report.pdf"));
  EXPECT_EQ(record.total_length, 64 * 1024);
  ASSERT_TRUE(record.meta.has_value());
  EXPECT_TRUE(json::parse(*record.meta).contains("files"));

  // The row and the event are waited for separately, since seeing the first does not prove that
  // the second has been sent.
  ASSERT_TRUE(
      eventually([&] { return !shell_->events_named("task-monitor:complete").empty(); }, 10s));
  const auto events = shell_->events_named("task-monitor:complete");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["gid"], gid);
  EXPECT_EQ(events[0].payload["name"], "report.pdf");
  EXPECT_EQ(events[0].payload["isBt"], false);
  // add() makes no announcement of its own, so this event has to come from the engine's notices.
  EXPECT_FALSE(shell_->events_named("tasks:changed").empty()) << "the start was forwarded";
  EXPECT_EQ(rows(), 1u);
}

// The submission announces a new task; the engine's start notice right after
// the add must not announce it a second time, but a later start (a resume)
// is news again.
TEST_F(EngineEventsTest, AnAddIsAnnouncedOnceAndAResumeAgain) {
  server_.serve_bytes("/now.bin", std::string(64 * 1024, 'n'));
  server_.serve_bytes("/later.bin", std::string(64 * 1024, 'l'));
  CapturedLog log;
  start_listener(log);
  // Unlike add(), this takes the application's own route, which announces the task itself.
  auto submit = [&](const std::string& url, json options) {
    downloads::DownloadRequest request{downloads::UriSource{{url}}, std::move(options),
                                       std::nullopt};
    auto gid =
        run(downloads::submit_download(downloads::submission_states(*app_), std::move(request)));
    EXPECT_TRUE(gid.has_value()) << gid.error().to_string();
    return gid.value_or("");
  };
  // The payload must equal the gid object exactly, so events for the other task in this test do
  // not count.
  auto announced = [&](const std::string& gid) {
    std::size_t count = 0;
    for (const auto& event : shell_->events_named("tasks:changed")) {
      if (event.payload == json{{"gid", gid}}) ++count;
    }
    return count;
  };

  const std::string now = submit(server_.url("/now.bin"), json::object());
  // The start notice comes before the completion.
  ASSERT_TRUE(eventually([&] { return row(now).has_value(); }, 30s));
  EXPECT_EQ(row(now)->status, "complete");
  EXPECT_EQ(announced(now), 1u);

  // Added paused, the task gives no start notice yet, so the count of 1 is the submission's own
  // announcement. The unpause below brings the first real start, and 1 + 1 gives the 2 expected at
  // the end.
  const std::string later = submit(server_.url("/later.bin"), json{{"pause", "true"}});
  EXPECT_EQ(announced(later), 1u);
  engine_.result("aria2.unpause", {later});
  ASSERT_TRUE(eventually([&] { return row(later).has_value(); }, 30s));
  EXPECT_EQ(announced(later), 2u);
}

TEST_F(EngineEventsTest, AFailedDownloadGetsAnErrorRow) {
  server_.serve_status("/missing.bin", 404);
  CapturedLog log;
  start_listener(log);
  const std::string gid = add(server_.url("/missing.bin"));
  ASSERT_TRUE(eventually([&] { return row(gid).has_value(); }, 30s));
  EXPECT_EQ(row(gid)->status, "error");
  ASSERT_TRUE(eventually([&] { return !shell_->events_named("task-monitor:error").empty(); }, 10s));
  const auto payload = shell_->events_named("task-monitor:error")[0].payload;
  // aria2 sends its error codes as strings, and "0" is its code for success, so a failed download
  // must carry something else.
  EXPECT_TRUE(payload["errorCode"].is_string());
  EXPECT_NE(payload["errorCode"], "0");
}

TEST_F(EngineEventsTest, APauseIsForwardedAsItsOwnEvent) {
  // 512 KiB at 16 KiB per second takes about 32 seconds, which leaves time for the pause to reach
  // a download that is still active.
  server_.serve_bytes("/slow.bin", std::string(512 * 1024, 's'), {.bytes_per_second = 16 * 1024});
  CapturedLog log;
  start_listener(log);
  const std::string gid = add(server_.url("/slow.bin"));
  ASSERT_TRUE(eventually([&] { return status_of(gid) == "active"; }, 20s));
  engine_.result("aria2.pause", {gid});
  ASSERT_TRUE(
      eventually([&] { return !shell_->events_named("aria2-event:download-pause").empty(); }, 20s));
  EXPECT_EQ(shell_->events_named("aria2-event:download-pause")[0].payload, json({{"gid", gid}}));
  // A paused task has not ended, so it must not appear in the history.
  EXPECT_FALSE(row(gid).has_value());
}

TEST_F(EngineEventsTest, ADownloadFinishedWhileDisconnectedIsReconciledOnce) {
  server_.serve_bytes("/quiet.bin", std::string(32 * 1024, 'q'));
  const std::string gid = add(server_.url("/quiet.bin"));
  ASSERT_TRUE(eventually([&] { return status_of(gid) == "complete"; }, 30s));
  // The engine has finished, but no listener has run yet, so nothing has written the row.
  EXPECT_FALSE(row(gid).has_value());

  CapturedLog log;
  start_listener(log);
  // Checked without polling: start_listener returns after the listening line, and reconciliation
  // has to be done before that line is written.
  EXPECT_TRUE(log.contains("aria2_events: reconciled 1 lifecycle records"));
  ASSERT_TRUE(row(gid).has_value());
  EXPECT_EQ(row(gid)->status, "complete");
  // Bookkeeping only: no event for a reconciled task.
  EXPECT_TRUE(shell_->events_named("task-monitor:complete").empty());

  // A new connection finds the row and records nothing again.
  stop_listener();
  // The log already holds one listening line from the first connection, so the second connection
  // is proved by a total of 2.
  start_listener(log, 2);
  EXPECT_EQ(log.count("aria2_events: reconciled 1 lifecycle records"), 1u);
  EXPECT_EQ(rows(), 1u);
}

}  // namespace
}  // namespace kestrune::testing
