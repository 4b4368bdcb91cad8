// POST /add end to end: the HTTP API on loopback, a real history.db, and the
// real engine (vantoro over aria2c) downloading from the local test server.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/dispatcher.h"
#include "database/history_db.h"
#include "services/config/store.h"
#include "services/downloads/submission.h"
#include "services/downloads/submission_fixture.h"
#include "services/external_input/queue.h"
#include "services/frontend_action/queue.h"
#include "services/http_api/http_test_client.h"
#include "services/http_api/server.h"
#include "services/tasks/snapshot.h"
#include "services/tasks/task_service.h"
#include "support/command_calls.h"
#include "support/engine_fixture.h"
#include "support/eventually.h"
#include "support/fixtures.h"
#include "support/http_server.h"

namespace kestrune::http_api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Reply;

// The letters repeat every 23 bytes, a length that does not divide the usual power-of-two blocks.
// A lost or swapped block therefore shows: 16384 % 23 is 8, so the second 16 KiB block starts with
// "i" and not "a".
std::string payload(std::size_t size) {
  std::string body;
  body.reserve(size);
  for (std::size_t i = 0; i < size; ++i) body.push_back(static_cast<char>('a' + i % 23));
  return body;
}

// Runs the whole chain for each test: the file server, the engine, the application states and the
// HTTP API. The tests post requests as a browser extension would, then look at the reply, the
// submission row, the queue and the engine's own tasks to see that they agree.
class AddRouteTest : public testing::AppTest {
 protected:
  AddRouteTest() : engine_(tmp_.path() / "engine") {
    // The engine has to run before the task service state is made, which takes its RPC port and
    // secret.
    engine_.start();
    tasks::TaskServiceOptions options;
    options.rpc.timeout = 10s;
    state_ =
        tasks::new_task_service_state(engine_.rpc_port(), engine_.secret(), std::move(options));
    app_->manage(state_);
    // The application owns this state and the queue below; the fixture keeps plain pointers, valid
    // as long as the application lives.
    db_ = &app_->emplace<database::DatabaseState>(*runtime_);
    app_->emplace<downloads::SubmissionGate>();
    queue_ = &app_->emplace<services::ExternalInputQueueState>();
    app_->emplace<services::FrontendActionQueueState>();
    app_->emplace<HttpApiState>();
    // In this mode a plain request goes straight to the engine. Tests about the prompt replace the
    // setting.
    set_preferences({{"extensionDownloadBehavior", "background"}});
    commands::register_all_commands(table_);
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The port in use
    // comes back as the result.
    auto port = run(http_api_start(*app_, 0));
    EXPECT_TRUE(port.has_value()) << port.error().to_string();
    // ASSERT macros cannot be used in a constructor, so a failed start is recorded above and the
    // port falls back to 0; the test's requests then fail too.
    port_ = port.value_or(0);
  }
  ~AddRouteTest() override {
    // The API stops first, so no request can arrive while the engine goes down. The engine is
    // checked because one test stops it itself.
    run(stop_http_api_on_exit(*app_));
    if (engine_.running()) engine_.stop();
  }

  // Replaces the whole "preferences" value. Passing an empty object therefore also drops the
  // "background" setting from the constructor and brings back the defaults.
  void set_preferences(json preferences) {
    auto store = config::open_store(*app_, config::kConfigStore);
    ASSERT_TRUE(store.has_value()) << store.error();
    (*store)->set("preferences", std::move(preferences));
  }
  Reply post(std::string_view path, std::string_view body) {
    return testing::http_call(port_, "POST", path, {{"Content-Type", "application/json"}}, body);
  }
  // An error becomes text instead of ending the test, so polling can go on past it and a timeout
  // can print the last reason.
  std::string task_status(const std::string& gid) {
    auto task = run(tasks::tell_status(*state_, gid));
    return task ? task->status : "unknown: " + task.error().to_string();
  }
  // Counts matching tasks, so that a second submission under the same gid would show. A failed
  // snapshot counts as 0, which cannot pass for the 1 the tests expect.
  std::size_t engine_tasks_with(const std::string& gid) {
    auto snapshot = run(tasks::fetch_task_snapshot(*state_, true));
    std::size_t n = 0;
    if (snapshot) {
      for (const auto& task : *snapshot) n += task.gid == gid ? 1 : 0;
    }
    return n;
  }

  // Members are destroyed in reverse order, so the file server, declared first, outlives the
  // engine that downloads from it.
  testing::HttpServer files_;
  testing::EngineFixture engine_;
  std::shared_ptr<tasks::TaskServiceState> state_;
  database::DatabaseState* db_ = nullptr;
  services::ExternalInputQueueState* queue_ = nullptr;
  commands::CommandTable table_;
  std::uint16_t port_ = 0;
};

TEST_F(AddRouteTest, ABackgroundRequestDownloadsOnceWhateverTheRepeats) {
  const std::string body = payload(96 * 1024);
  files_.serve_bytes("/file.bin", body);
  const std::string url = files_.url("/file.bin");
  const Reply first = post("/add", json{{"id", "ext-1"}, {"url", url}}.dump());
  ASSERT_EQ(first.status, 200u) << first.body;
  const json answer = json::parse(first.body);
  ASSERT_TRUE(answer["gid"].is_string());
  const std::string gid = answer["gid"];
  // Compared as text and not as parsed JSON, which fixes the order of the keys and rules out extra
  // ones.
  EXPECT_EQ(first.body, R"({"id":"ext-1","action":"submitted","gid":")" + gid + "\"}");
  // The reply comes when the task is submitted, not when it is finished, so the end of the
  // download has to be polled for.
  ASSERT_TRUE(testing::eventually([&] { return task_status(gid) == "complete"; }, 20s))
      << task_status(gid);
  EXPECT_EQ(testing::read_file(engine_.download_dir() / "file.bin"), body);

  // The same body, and the same content reordered with an unknown key and an
  // explicit default: answered from the row.
  EXPECT_EQ(post("/add", json{{"id", "ext-1"}, {"url", url}}.dump()).body, first.body);
  const std::string reordered = "{ \"extra\": 1, \"url\": \"" + url +
                                "\",\n \"filenameSource\": \"suggested\", \"id\": \"ext-1\" }";
  EXPECT_EQ(post("/add", reordered).body, first.body);
  // Three posts have been answered by now, and the engine still knows one task.
  EXPECT_EQ(engine_tasks_with(gid), 1u);

  // The same id for other content: 409, the row untouched.
  const Reply conflict =
      post("/add", json{{"id", "ext-1"}, {"url", url}, {"cookie", "sid=2"}}.dump());
  EXPECT_EQ(conflict.status, 409u);
  EXPECT_TRUE(conflict.body.empty());
  // Read from the database itself: the refused request must not have changed the state or the gid
  // stored for the first one.
  auto row = testing::read_submission(*runtime_, *db_, "ext-1");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, "submitted");
  EXPECT_EQ(row->gid, gid);
}

TEST_F(AddRouteTest, ConfirmationOffersTheRequestAndTheConfirmSubmitsItOnce) {
  set_preferences(json::object());  // "confirm" by default
  shell_->set_window_present("main", true);
  // With the window present and the front end marked ready, the offer goes out as an event, which
  // is what the test counts.
  queue_->lock()->frontend_ready = true;
  files_.serve_bytes("/c.bin", payload(32 * 1024));
  const std::string url = files_.url("/c.bin");
  const std::string request = json{{"id", "ext-c"}, {"url", url}, {"cookie", "sid=1"}}.dump();
  const Reply offered = post("/add", request);
  ASSERT_EQ(offered.status, 200u);
  EXPECT_EQ(offered.body, R"({"id":"ext-c","action":"needs-confirmation"})");
  auto opened = shell_->events_named("external-input-open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].payload["inputs"][0]["requestId"], "ext-c");
  auto row = testing::read_submission(*runtime_, *db_, "ext-c");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, "confirming");
  // The row keeps the request itself while the user decides.
  ASSERT_TRUE(row->request.has_value());

  // Asked again while confirming: offered again.
  EXPECT_EQ(post("/add", request).body, offered.body);
  // The repeat sends its event again, as the earlier prompt is no longer waiting in the queue once
  // it has been handed to the page.
  EXPECT_EQ(shell_->events_named("external-input-open").size(), 2u);

  // The page confirms.
  const json gid = testing::call_command_ok(
      *app_, table_, "aria2_add_uri",
      {{"uris", {url}}, {"options", json::object()}, {"requestId", "ext-c"}});
  ASSERT_TRUE(gid.is_string());
  // The row was read before the confirmation and already held this gid. Since it is fixed ahead of
  // submission, a repeated confirmation or post can be matched to the same task.
  EXPECT_EQ(gid, row->gid);
  const Reply after = post("/add", request);
  EXPECT_EQ(after.body, R"({"id":"ext-c","action":"submitted","gid":")" + row->gid + "\"}");
  // Neither the confirmation nor the post after it may add a second task.
  EXPECT_EQ(engine_tasks_with(row->gid), 1u);

  // A declined request stays declined.
  ASSERT_EQ(post("/add", json{{"id", "ext-d"}, {"url", url}}.dump()).status, 200u);
  (void)testing::call_command_ok(*app_, table_, "cancel_download_request", {{"id", "ext-d"}});
  // The same body as before gets the stored decision and not a new prompt.
  EXPECT_EQ(post("/add", json{{"id", "ext-d"}, {"url", url}}.dump()).body,
            R"({"id":"ext-d","action":"cancelled"})");
}

// A file behind a login: without the browser's cookie and referer (or with
// aria2's own user agent) the server answers 403.
void serve_behind_login(testing::HttpServer& files, const std::string& path,
                        const std::string& body, const std::string& page) {
  // The handler runs later, on requests from the engine, so it captures copies of the body and
  // page. A missing header is an empty optional and so never equals the expected value.
  files.handle(path, [body, page](const testing::HttpRequestRecord& r) {
    const bool allowed = r.header("cookie") == std::optional<std::string>("sid=s3cret") &&
                         r.header("referer") == std::optional<std::string>(page) &&
                         r.header("user-agent") == std::optional<std::string>("Browser/1.0");
    if (!allowed) return testing::HttpReply{403, {}, "log in first"};
    return testing::HttpReply{200, {{"Content-Type", "application/octet-stream"}}, body};
  });
}

TEST_F(AddRouteTest, AConfirmedDownloadKeepsTheBrowsersSessionWithTheUsersNameAndFolderOnTop) {
  set_preferences(json::object());  // "confirm" by default
  const std::string body = payload(48 * 1024);
  const std::string page = files_.url("/account");
  serve_behind_login(files_, "/report", body, page);
  // The content is the same for each id, so the two halves of the test differ just in what the
  // user confirms.
  const auto request = [&](const std::string& id) {
    return json{{"id", id},
                {"url", files_.url("/report")},
                {"referer", page},
                {"cookie", "sid=s3cret"},
                {"userAgent", "Browser/1.0"},
                {"filename", "Q3: report.pdf"}}
        .dump();
  };

  // Confirmed as the page does it: the URL and the request id, nothing else.
  ASSERT_EQ(post("/add", request("ext-login")).body,
            R"({"id":"ext-login","action":"needs-confirmation"})");
  // The options are empty, so the cookie, referer and user agent can come from nowhere but the
  // stored request. Without them the server answers 403 and the download cannot complete.
  const json gid = testing::call_command_ok(
      *app_, table_, "aria2_add_uri",
      {{"uris", {files_.url("/report")}}, {"options", json::object()}, {"requestId", "ext-login"}});
  ASSERT_TRUE(gid.is_string());
  ASSERT_TRUE(testing::eventually([&] { return task_status(gid) == "complete"; }, 20s))
      << task_status(gid);
  // The colon in the browser's file name has become an underscore.
  EXPECT_EQ(testing::read_file(engine_.download_dir() / "Q3_ report.pdf"), body);

  // The name and folder the user chose in the prompt win over the browser's.
  const auto chosen = tmp_.path() / "chosen";
  std::filesystem::create_directories(chosen);
  // A new id is needed, because the first one is already submitted and would be answered from its
  // row.
  ASSERT_EQ(post("/add", request("ext-login-2")).status, 200u);
  const json second =
      testing::call_command_ok(*app_, table_, "aria2_add_uri",
                               {{"uris", {files_.url("/report")}},
                                {"options", {{"out", "mine.pdf"}, {"dir", chosen.string()}}},
                                {"requestId", "ext-login-2"}});
  ASSERT_TRUE(second.is_string());
  ASSERT_TRUE(testing::eventually([&] { return task_status(second) == "complete"; }, 20s))
      << task_status(second);
  EXPECT_EQ(testing::read_file(chosen / "mine.pdf"), body);
  // Covers both downloads. The two files read above prove that there were requests to look at, so
  // the loop is not empty.
  for (const auto& r : files_.requests_for("/report")) EXPECT_NE(r.header("cookie"), std::nullopt);
}

TEST_F(AddRouteTest, BrowserFileNamesAreMadeSafeAndUpperCaseSchemesReachTheEngineNormalised) {
  files_.serve_bytes("/n.bin", payload(8 * 1024));
  struct Case {
    const char* id;
    const char* filename;
    const char* saved;
  };
  // In the last case both slashes become underscores, which turns "../../up.pdf" into the single
  // name ".._.._up.pdf". The file stays in the download directory, as the dots no longer form a
  // path.
  const Case cases[] = {
      {"n-colon", "Q3: report.pdf", "Q3_ report.pdf"},
      {"n-question", "what?.pdf", "what_.pdf"},
      {"n-dot", "report.", "report"},
      {"n-device", "CON.pdf", "_CON.pdf"},
      {"n-slash", "a/b.pdf", "a_b.pdf"},
      {"n-up", "../../up.pdf", ".._.._up.pdf"},
  };
  // All cases fetch the same URL, so the ids must differ to make separate submissions, and the
  // saved names must differ for the existence check to prove anything.
  for (const auto& [id, filename, saved] : cases) {
    SCOPED_TRACE(filename);
    const Reply r = post(
        "/add", json{{"id", id}, {"url", files_.url("/n.bin")}, {"filename", filename}}.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    const std::string gid = json::parse(r.body)["gid"];
    ASSERT_TRUE(testing::eventually([&] { return task_status(gid) == "complete"; }, 20s))
        << task_status(gid);
    EXPECT_TRUE(std::filesystem::exists(engine_.download_dir() / saved));
  }
  // Nothing can be made of a name of dots alone.
  EXPECT_EQ(
      post("/add", json{{"id", "n-dots"}, {"url", files_.url("/n.bin")}, {"filename", ".."}}.dump())
          .status,
      400u);

  // HTTP://127.0.0.1:port/... is downloaded, not retried forever.
  std::string upper = files_.url("/n.bin");
  // Overwrites the four letters of "http" and leaves the rest of the URL as it was.
  upper.replace(0, 4, "HTTP");
  const Reply r = post("/add", json{{"id", "n-upper"}, {"url", upper}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string gid = json::parse(r.body)["gid"];
  ASSERT_TRUE(testing::eventually([&] { return task_status(gid) == "complete"; }, 20s))
      << task_status(gid);
  auto task = run(tasks::tell_status(*state_, gid));
  ASSERT_TRUE(task.has_value());
  // These two checks must stop the test, since the next line indexes the first file and its first
  // address.
  ASSERT_FALSE(task->files.empty());
  ASSERT_FALSE(task->files[0].uris.empty());
  // The engine holds the lower-case form, so the scheme was changed before the request reached it.
  EXPECT_EQ(task->files[0].uris[0].uri, files_.url("/n.bin"));
}

TEST_F(AddRouteTest, WaitingConfirmationsAreBoundedAndARepeatIsMergedWithItsPrompt) {
  set_preferences(json::object());  // "confirm"; no API secret, so any local page may post
  const std::string url = files_.url("/w.bin");
  const auto request = [&](std::size_t i) {
    return json{{"id", "wait-" + std::to_string(i)}, {"url", url}}.dump();
  };
  // Fills the queue exactly to its limit. The ids 64 and 65 used further down are new only while
  // kMaxAwaitingInputs is at most 64; with a larger limit they would count as repeats.
  for (std::size_t i = 0; i < services::kMaxAwaitingInputs; ++i) {
    ASSERT_EQ(post("/add", request(i)).status, 200u) << i;
  }
  // This test neither shows a window nor marks the front end ready, so the offers stay in the
  // pending list, where they can be counted.
  EXPECT_EQ(queue_->lock()->pending.size(), services::kMaxAwaitingInputs);

  // A repeat of a waiting request: answered as before, no second prompt.
  const Reply repeat = post("/add", request(0));
  EXPECT_EQ(repeat.body, R"({"id":"wait-0","action":"needs-confirmation"})");
  EXPECT_EQ(queue_->lock()->pending.size(), services::kMaxAwaitingInputs);

  // One more is refused in words, and its row stays as it was.
  const Reply refused = post("/add", request(64));
  EXPECT_EQ(refused.status, 429u);
  EXPECT_NE(refused.body.find("Too many downloads are waiting for confirmation"), std::string::npos)
      << refused.body;
  auto row = testing::read_submission(*runtime_, *db_, "wait-64");
  ASSERT_TRUE(row.has_value());
  // The refused request is recorded but not moved on to "confirming", which is what lets the same
  // body be offered later.
  EXPECT_EQ(row->state, "pending");

  // The user answers one: there is room again.
  (void)testing::call_command_ok(*app_, table_, "cancel_download_request", {{"id", "wait-3"}});
  // Cancelling wait-3 freed one place. The request refused before takes it, so the next new one is
  // refused again.
  EXPECT_EQ(post("/add", request(64)).body, R"({"id":"wait-64","action":"needs-confirmation"})");
  EXPECT_EQ(post("/add", request(65)).status, 429u);
}

// The fixture's "background" setting stays in force here, so the prompt is due to the URL alone.
// The extension is recognised in mixed case and with a query behind it.
TEST_F(AddRouteTest, TorrentUrlsGoToConfirmationEvenInTheBackground) {
  const Reply r =
      post("/add", json{{"id", "ext-t"}, {"url", files_.url("/linux.Torrent?x=1")}}.dump());
  EXPECT_EQ(r.body, R"({"id":"ext-t","action":"needs-confirmation"})");
  EXPECT_EQ(queue_->lock()->pending.size(), 1u);
  auto row = testing::read_submission(*runtime_, *db_, "ext-t");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, "confirming");
}

TEST_F(AddRouteTest, StatPauseAllAndResumeAllDriveTheRunningEngine) {
  // Sent slowly so that the download is still running while the test asks for figures, pauses and
  // resumes.
  files_.serve_slow("/slow.bin", payload(512 * 1024), 16 * 1024);
  const Reply added = post("/add", json{{"id", "ext-s"}, {"url", files_.url("/slow.bin")}}.dump());
  ASSERT_EQ(added.status, 200u) << added.body;
  const std::string gid = json::parse(added.body)["gid"];
  ASSERT_TRUE(testing::eventually([&] { return task_status(gid) == "active"; }, 20s));

  const Reply stat = testing::http_call(port_, "GET", "/stat");
  ASSERT_EQ(stat.status, 200u);
  const json figures = json::parse(stat.body);
  // The figures are strings and not numbers, so comparing with a plain 1 would fail.
  EXPECT_EQ(figures["numActive"], "1");
  EXPECT_TRUE(figures["downloadSpeed"].is_string());

  const Reply paused = post("/pause-all", "");
  EXPECT_EQ(paused.body, R"({"status":"ok"})");
  // The reply to /pause-all does not promise that the task has stopped yet, so its state is
  // polled.
  EXPECT_TRUE(testing::eventually([&] { return task_status(gid) == "paused"; }, 20s));
  const Reply resumed = post("/resume-all", "");
  EXPECT_EQ(resumed.body, R"({"status":"ok"})");
  // The rest of the file may arrive between two polls, so a finished download counts as resumed
  // too.
  EXPECT_TRUE(testing::eventually(
      [&] { return task_status(gid) == "active" || task_status(gid) == "complete"; }, 20s));

  // The engine gone: /stat says so, pause-all carries the engine's error text.
  engine_.stop();
  const Reply gone = testing::http_call(port_, "GET", "/stat");
  EXPECT_EQ(gone.status, 503u);
  EXPECT_EQ(gone.body, R"({"error":"engine_unavailable"})");
  // Unlike /stat, the outcome is read from the body here: "status" turns to "error" and the reason
  // comes along as text.
  const json failed = json::parse(post("/pause-all", "").body);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_TRUE(failed["error"].is_string());
}

}  // namespace
}  // namespace kestrune::http_api
