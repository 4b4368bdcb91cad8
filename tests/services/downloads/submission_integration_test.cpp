// Download submission end to end: the real engine (vantoro over aria2c) on
// loopback, the local test HTTP server, a real history.db. The add commands
// go through the dispatcher as the front end calls them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "aria2/rpc.h"
#include "commands/dispatcher.h"
#include "database/credentials.h"
#include "database/history_db.h"
#include "services/config/store.h"
#include "services/download_options/browser_options.h"
#include "services/downloads/submission.h"
#include "services/downloads/submission_fixture.h"
#include "services/tasks/snapshot.h"
#include "services/tasks/task_service.h"
#include "support/command_calls.h"
#include "support/engine_fixture.h"
#include "support/fixtures.h"
#include "support/http_server.h"

namespace kestrune::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Polls every 25 ms and tests the condition once more after the deadline, so a change during the
// last sleep still counts and a zero timeout still gets one check.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return condition();
}

std::string payload(std::size_t size) {
  std::string body;
  body.reserve(size);
  // The letters a to w repeat with a period of 23, which does not divide the power-of-two block
  // sizes. A 16 KiB block put one block too far is off by 16384 % 23 = 8 letters, so comparing the
  // files reveals it.
  for (std::size_t i = 0; i < size; ++i) body.push_back(static_cast<char>('a' + i % 23));
  return body;
}

// Wires an application around a running engine process. Commands go in through invoke and ok and
// travel through the dispatcher to the engine, while task_status and engine_tasks_with ask the
// engine directly, so a test can compare what a command reported with what really exists.
class SubmissionIntegrationTest : public testing::AppTest {
 protected:
  SubmissionIntegrationTest() : engine_(tmp_.path() / "engine") {
    engine_.start();
    tasks::TaskServiceOptions options;
    options.rpc.timeout = 10s;
    // The engine must already be started here, because its port and secret are read to build the
    // client state.
    state_ =
        tasks::new_task_service_state(engine_.rpc_port(), engine_.secret(), std::move(options));
    app_->manage(state_);
    // The application owns the database state and the fixture keeps a plain pointer to it. The
    // state has to be registered before open_database_state, which is given only the application.
    db_ = &app_->emplace<database::DatabaseState>(*runtime_);
    app_->emplace<SubmissionGate>();
    auto opened = run(database::open_database_state(*app_));
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    set_preferences(json::object());
    commands::register_all_commands(table_);
  }
  // Stops the engine while the members and the application are still alive, since members are
  // destroyed only after this body has run.
  ~SubmissionIntegrationTest() override { engine_.stop(); }

  void set_preferences(json preferences) {
    // The assertion can stop this helper because it returns void; a store that failed to open must
    // not be dereferenced below.
    auto store = config::open_store(*app_, config::kConfigStore);
    ASSERT_TRUE(store.has_value()) << store.error();
    (*store)->set("preferences", std::move(preferences));
  }

  std::future<commands::Reply> invoke(const std::string& name, json args) {
    // The callback shares ownership of the promise, so the promise outlives this function and can
    // be fulfilled whenever the reply arrives.
    auto promise = std::make_shared<std::promise<commands::Reply>>();
    auto future = promise->get_future();
    const bool handled = commands::invoke_dispatcher(
        *app_, table_, commands::Invoke{name, std::move(args), [promise](commands::Reply r) {
                                          promise->set_value(std::move(r));
                                        }});
    EXPECT_TRUE(handled) << name;
    return future;
  }
  // Blocks until the reply is there. An error reply records a test failure and yields a null json,
  // so the caller goes on and has to check the type before relying on the value.
  json ok(const std::string& name, json args) {
    auto reply = testing::reply_as_tree(invoke(name, std::move(args)).get());
    EXPECT_TRUE(reply.has_value()) << name << " failed: " << reply.error().dump();
    return reply ? *reply : json();
  }

  std::string task_status(const std::string& gid) {
    auto task = run(tasks::tell_status(*state_, gid));
    // An error is turned into text instead of a failure, so a poll simply sees a status that does
    // not match, and the text says why when the poll gives up.
    return task ? task->status : "unknown: " + task.error().to_string();
  }
  bool completes(const std::string& gid) {
    return eventually([&] { return task_status(gid) == "complete"; });
  }
  // How many of the engine's tasks (active, waiting, stopped) carry this gid.
  std::size_t engine_tasks_with(const std::string& gid) {
    auto snapshot = run(tasks::fetch_task_snapshot(*state_, true));
    EXPECT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
    std::size_t n = 0;
    if (snapshot) {
      // Counts through the whole list instead of stopping at the first match, since the tests need
      // to tell one task from two under the same gid.
      for (const auto& task : *snapshot) n += task.gid == gid ? 1 : 0;
    }
    return n;
  }

  testing::HttpServer server_;
  testing::EngineFixture engine_;
  std::shared_ptr<tasks::TaskServiceState> state_;
  database::DatabaseState* db_ = nullptr;
  commands::CommandTable table_;
};

TEST_F(SubmissionIntegrationTest, AUriFromTheFrontEndDownloads) {
  const std::string body = payload(96 * 1024);
  server_.serve_bytes("/file.bin", body);
  const json gid =
      ok("aria2_add_uri", {{"uris", {server_.url("/file.bin")}}, {"options", json::object()}});
  ASSERT_TRUE(gid.is_string());
  ASSERT_TRUE(completes(gid.get<std::string>())) << task_status(gid.get<std::string>());
  EXPECT_EQ(testing::read_file(engine_.download_dir() / "file.bin"), body);
  const auto changes = shell_->events_named("tasks:changed");
  // One add must announce exactly one change; a second event would mean that the front end is told
  // twice.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].payload, (json{{"gid", gid}}));
}

TEST_F(SubmissionIntegrationTest, TheSameRequestIdGivesOneTask) {
  // The file is served slowly so that the transfer does not finish at once while the same request
  // is being repeated.
  server_.serve_slow("/once.bin", payload(256 * 1024), 16 * 1024);
  testing::plant_submission(*runtime_, *db_, "ext-1", "0123456789abc401", "confirming",
                            R"({"id":"ext-1","cookie":"sid=1"})");
  const json args{
      {"uris", {server_.url("/once.bin")}}, {"options", json::object()}, {"requestId", "ext-1"}};
  // The answer is the gid planted with the row, not a newly generated one. The second call is made
  // after the first has ended the row, so it takes the path for requests that are already
  // submitted.
  EXPECT_EQ(ok("aria2_add_uri", args), "0123456789abc401");
  EXPECT_EQ(ok("aria2_add_uri", args), "0123456789abc401");
  EXPECT_EQ(engine_tasks_with("0123456789abc401"), 1u);
  auto row = testing::read_submission(*runtime_, *db_, "ext-1");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, "submitted");
  // Ending the row clears the stored request, and the cookie in it goes as well.
  EXPECT_FALSE(row->request.has_value());

  // Two confirmations at once: one task under the reserved gid.
  testing::plant_submission(*runtime_, *db_, "ext-2", "0123456789abc402");
  const json args2{
      {"uris", {server_.url("/once.bin")}}, {"options", json::object()}, {"requestId", "ext-2"}};
  // Both calls are issued before either reply is awaited, so they may overlap; calling get() in
  // between would turn this into the sequential case above.
  auto first = invoke("aria2_add_uri", args2);
  auto second = invoke("aria2_add_uri", args2);
  const auto a = testing::reply_as_tree(first.get());
  const auto b = testing::reply_as_tree(second.get());
  ASSERT_TRUE(a.has_value()) << a.error().dump();
  ASSERT_TRUE(b.has_value()) << b.error().dump();
  EXPECT_EQ(*a, "0123456789abc402");
  EXPECT_EQ(*b, "0123456789abc402");
  // Two equal replies alone would not exclude a second add, so the engine's own list is counted.
  EXPECT_EQ(engine_tasks_with("0123456789abc402"), 1u);
  EXPECT_EQ(server_.request_count("/once.bin") > 0, true);
}

// Who wins depends on timing, so either outcome is accepted. What must hold is that the confirm
// reply, the row and the engine agree: submitted with one task, or cancelled with none.
TEST_F(SubmissionIntegrationTest, ACancelRacingAConfirmEndsOneWayOnly) {
  server_.serve_slow("/race.bin", payload(256 * 1024), 16 * 1024);
  constexpr int kRounds = 8;
  int confirmed = 0;
  int cancelled = 0;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const std::string id = "race-" + std::to_string(i);
    // The prefix has 15 digits and the round adds one, which makes the 16 digits of a gid. That
    // works for single-digit rounds, so kRounds must not exceed 10.
    const std::string gid = "00000000000c0a0" + std::to_string(i);
    testing::plant_submission(*runtime_, *db_, id, gid, "confirming",
                              R"({"id":")" + id + R"(","cookie":"sid=secret"})");
    auto confirm = invoke(
        "aria2_add_uri",
        {{"uris", {server_.url("/race.bin")}}, {"options", json::object()}, {"requestId", id}});
    // Odd rounds delay the cancel by 1, 3, 5 or 7 ms and even rounds send it at once, which shifts
    // the point at which it meets the confirmation.
    if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(i));
    auto cancel = invoke("cancel_download_request", {{"id", id}});
    const auto confirm_reply = testing::reply_as_tree(confirm.get());
    const auto cancel_reply = testing::reply_as_tree(cancel.get());
    // Cancelling reports success with a null reply even if the confirmation has won, so this reply
    // does not tell who won; the confirm reply does.
    ASSERT_TRUE(cancel_reply.has_value()) << cancel_reply.error().dump();
    EXPECT_EQ(*cancel_reply, nullptr);

    auto row = testing::read_submission(*runtime_, *db_, id);
    ASSERT_TRUE(row.has_value());
    EXPECT_FALSE(row->request.has_value());  // the stored cookie is gone either way
    if (confirm_reply) {
      ++confirmed;
      EXPECT_EQ(*confirm_reply, gid);
      EXPECT_EQ(row->state, "submitted");
      EXPECT_EQ(engine_tasks_with(gid), 1u);
    } else {
      ++cancelled;
      EXPECT_EQ(confirm_reply.error(), (json{{"Conflict", "Download request was cancelled"}}));
      EXPECT_EQ(row->state, "cancelled");
      EXPECT_EQ(engine_tasks_with(gid), 0u);
    }
  }
  EXPECT_EQ(confirmed + cancelled, kRounds);
  // The split is put in the test report instead of being asserted, because no particular ratio can
  // be expected from a race.
  RecordProperty("confirmed", confirmed);
  RecordProperty("cancelled", cancelled);
}

TEST_F(SubmissionIntegrationTest, SavedCredentialsReachAServerThatRequiresThem) {
  const std::string body = payload(10 * 1024);
  server_.serve_bytes("/private.bin", body,
                      {.auth = testing::BasicAuth{.user = "ann", .password = "s3cret"}});
  // Saved for the server's root but needed for /private.bin below: the lookup goes by origin, not
  // by the exact link.
  auto saved = run(database::save_http_auth_credential(*db_, server_.url("/"), "ann", "s3cret"));
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();

  const json gid =
      ok("aria2_add_uri", {{"uris", {server_.url("/private.bin")}}, {"options", json::object()}});
  ASSERT_TRUE(completes(gid.get<std::string>())) << task_status(gid.get<std::string>());
  EXPECT_EQ(testing::read_file(engine_.download_dir() / "private.bin"), body);
  bool authorised = false;
  // One authorised request is enough, as an HTTP client may first ask without the header and
  // repeat the request after the refusal.
  for (const auto& request : server_.requests_for("/private.bin")) {
    // "ann:s3cret" in Base64.
    if (request.header("Authorization") == "Basic YW5uOnMzY3JldA==") authorised = true;
  }
  EXPECT_TRUE(authorised);
}

TEST_F(SubmissionIntegrationTest, WithoutTheKeyFileTheDownloadGoesOnWithoutCredentials) {
  server_.serve_bytes("/locked.bin", payload(1024),
                      {.auth = testing::BasicAuth{.user = "ann", .password = "s3cret"}});
  ASSERT_TRUE(run(database::save_http_auth_credential(*db_, server_.url("/"), "ann", "s3cret")));
  // The credential row remains in history.db, but the key needed to open its sealed password is
  // gone.
  fs::remove(tmp_.path() / "data" / kAppIdentifier / database::kCredentialKeyFileName);
  const json gid =
      ok("aria2_add_uri", {{"uris", {server_.url("/locked.bin")}}, {"options", json::object()}});
  ASSERT_TRUE(gid.is_string());
  // The server refuses it; the submission itself did not fail.
  EXPECT_TRUE(eventually([&] { return task_status(gid.get<std::string>()) == "error"; }))
      << task_status(gid.get<std::string>());
  for (const auto& request : server_.requests_for("/locked.bin")) {
    // No header at all is expected, which also rules out one built from an empty or damaged
    // password.
    EXPECT_FALSE(request.header("Authorization").has_value());
  }
}

// A download that logs in with a saved credential keeps its password out of
// the engine: neither its option reply nor the session the engine saves holds
// it, and history.db holds it sealed. After an engine restart the download
// waits paused until the password comes back from history.db, then completes.
TEST_F(SubmissionIntegrationTest, ASavedPasswordComesBackFromTheDatabaseAfterAnEngineRestart) {
  const std::string secret = "s3cret-vault-pass";
  const std::string body = payload(512 * 1024);
  // The slow transfer leaves the download unfinished when the engine is stopped further down; a
  // completed one would have nothing left to log in for after the restart.
  server_.serve_slow("/vault.bin", body, 64 * 1024,
                     {.auth = testing::BasicAuth{.user = "ann", .password = secret}});
  ASSERT_TRUE(run(database::save_http_auth_credential(*db_, server_.url("/"), "ann", secret)));
  const json added =
      ok("aria2_add_uri", {{"uris", {server_.url("/vault.bin")}}, {"options", json::object()}});
  ASSERT_TRUE(added.is_string());
  const std::string gid = added.get<std::string>();
  // Waits until the engine has really begun the task, so the checks below look at a download that
  // is in use.
  ASSERT_TRUE(eventually([&] { return task_status(gid) == "active"; })) << task_status(gid);

  // The user name has to be present, or an empty option reply would pass. The search through the
  // whole dump also catches the password under some other key, for instance inside a URI or a
  // header.
  const auto password_free = [&](const json& options) {
    return options.value("http-user", "") == "ann" && !options.contains("http-passwd") &&
           options.dump().find(secret) == std::string::npos;
  };
  EXPECT_TRUE(password_free(ok("aria2_get_option", {{"gid", gid}})));
  const fs::path data = tmp_.path() / "data" / kAppIdentifier;
  // In write-ahead mode SQLite keeps recent changes in the -wal file until a checkpoint, so
  // searching history.db alone could miss a password written in clear. The -wal file may be
  // absent, hence the skip below.
  for (const char* name : {"history.db", "history.db-wal"}) {
    if (!fs::exists(data / name)) continue;
    EXPECT_EQ(testing::read_file(data / name).find(secret), std::string::npos) << name;
  }

  engine_.stop();  // the engine saves its session on the way out
  // Requiring the gid shows that this download was really saved; an empty session file would
  // otherwise count as clean.
  const auto session_clean = [&] {
    const std::string text = testing::read_file(engine_.session_path());
    return text.find(gid) != std::string::npos && text.find(secret) == std::string::npos &&
           text.find("http-passwd") == std::string::npos;
  };
  EXPECT_TRUE(session_clean());

  engine_.start();
  // As the program does at every engine start: the client's kept connections
  // belong to the engine that stopped.
  run(aria2::update_rpc_client(state_->rpc, engine_.rpc_port(), engine_.secret()));
  // Checked before the passwords are restored, which shows that the download waits for them and
  // does not run into a refusal first.
  EXPECT_EQ(task_status(gid), "paused");
  auto restored = run(restore_saved_passwords(*app_));
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  EXPECT_EQ(*restored, 1u);
  // The server demands the login, so completing shows that the restored password reached the
  // engine and works.
  ASSERT_TRUE(completes(gid)) << task_status(gid);
  EXPECT_EQ(testing::read_file(engine_.download_dir() / "vault.bin"), body);
  // The engine has the password again at this point, and its option reply must still not show it.
  EXPECT_TRUE(password_free(ok("aria2_get_option", {{"gid", gid}})));
  // Asks for a session save now that the password has been handed back, so the file read below was
  // written after the restore.
  EXPECT_EQ(ok("aria2_save_session", json::object()), "OK");
  EXPECT_EQ(testing::read_file(engine_.session_path()).find(secret), std::string::npos);
}

// A password written into the link goes to the sealed credential store; the
// engine, its option replies, its session and history.db see the link without
// it, and after an engine restart the download logs in with the saved one.
TEST_F(SubmissionIntegrationTest, APasswordInTheLinkIsSavedSealedAndKeptOutOfTheEngine) {
  const std::string secret = "link-pass-9f3";
  const std::string body = payload(512 * 1024);
  server_.serve_slow("/linked.bin", body, 64 * 1024,
                     {.auth = testing::BasicAuth{.user = "ann", .password = secret}});
  const std::string plain = server_.url("/linked.bin");
  ASSERT_TRUE(plain.starts_with("http://"));
  const std::string with_login = "http://ann:" + secret + "@" + plain.substr(7);
  const json added = ok("aria2_add_uri", {{"uris", {with_login}}, {"options", json::object()}});
  ASSERT_TRUE(added.is_string());
  const std::string gid = added.get<std::string>();
  ASSERT_TRUE(eventually([&] { return task_status(gid) == "active"; })) << task_status(gid);

  auto task = run(tasks::tell_status(*state_, gid));
  ASSERT_TRUE(task.has_value()) << task.error().to_string();
  ASSERT_EQ(task->files.size(), 1u);
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(task->files[0].uris.empty());
  // Equality with the plain link shows that the user name has been removed along with the
  // password.
  for (const auto& uri : task->files[0].uris) EXPECT_EQ(uri.uri, plain);
  const json options = ok("aria2_get_option", {{"gid", gid}});
  EXPECT_EQ(options.value("http-user", ""), "ann");
  EXPECT_EQ(options.dump().find(secret), std::string::npos);
  // This test saves no credential itself, so one found here can only have come from the submitted
  // link.
  auto saved = run(database::find_http_auth_credential(*db_, plain));
  // The outer value says that the lookup worked, the inner one that it found a credential.
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  EXPECT_EQ((*saved)->username, "ann");
  EXPECT_EQ((*saved)->password, secret);
  const fs::path data = tmp_.path() / "data" / kAppIdentifier;
  for (const char* name : {"history.db", "history.db-wal"}) {
    if (!fs::exists(data / name)) continue;
    EXPECT_EQ(testing::read_file(data / name).find(secret), std::string::npos) << name;
  }

  engine_.stop();
  const std::string session = testing::read_file(engine_.session_path());
  // Shows that the session does hold this download, which gives the search for the secret its
  // meaning.
  EXPECT_NE(session.find(gid), std::string::npos);
  EXPECT_EQ(session.find(secret), std::string::npos) << session;
  engine_.start();
  run(aria2::update_rpc_client(state_->rpc, engine_.rpc_port(), engine_.secret()));
  auto restored = run(restore_saved_passwords(*app_));
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  // Exactly one download is given its password back: the one added above, whose credential came
  // from its link.
  EXPECT_EQ(*restored, 1u);
  ASSERT_TRUE(completes(gid)) << task_status(gid);
  EXPECT_EQ(testing::read_file(engine_.download_dir() / "linked.bin"), body);
}

TEST_F(SubmissionIntegrationTest, MagnetSelectionRowsUnderEachPolicy) {
  struct Case {
    std::string policy;
    bool categories;
    bool row;
  };
  // Prompt and manual need a row because the user still has to choose files. Download-all needs
  // one only when categories are enabled; otherwise there is nothing to decide once the metadata
  // is known.
  const std::vector<Case> cases{
      {"prompt", false, true},
      {"manual", false, true},
      {"download-all", false, false},
      {"download-all", true, true},
  };
  const json categories = json::array({{{"label", "Video"},
                                        {"directory", "/tmp/v"},
                                        {"directoryMode", "absolute"},
                                        {"extensions", {"mp4"}}}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.policy + (c.categories ? " with categories" : ""));
    set_preferences(json{{"magnetFileSelectionPolicy", c.policy},
                         {"fileCategoryEnabled", c.categories},
                         {"fileCategories", c.categories ? categories : json::array()}});
    const std::string magnet =
        "magnet:?xt=urn:btih:" + std::string(39, static_cast<char>('a' + i)) + "0&dn=t" +
        std::to_string(i);
    const json gid = ok("aria2_add_uri", {{"uris", {magnet}}, {"options", json::object()}});
    ASSERT_TRUE(gid.is_string());
    const auto rows = testing::selection_rows(*runtime_, *db_);
    if (c.row) {
      ASSERT_TRUE(rows.contains(gid.get<std::string>()));
      // The row records the configured policy by name, so the fourth case stores download-all
      // although a row exists for it.
      EXPECT_EQ(rows.at(gid.get<std::string>()), c.policy);
    } else {
      EXPECT_FALSE(rows.contains(gid.get<std::string>()));
    }
    auto options = run(tasks::get_option(*state_, gid.get<std::string>()));
    ASSERT_TRUE(options.has_value()) << options.error().to_string();
    // The pause after the metadata goes together with the row: a paused task without a row would
    // have no choice pending, and a row without the pause would come too late.
    EXPECT_EQ((*options)["pause-metadata"], c.row ? "true" : "false");
  }

  // The engine refuses the add: the row written for it goes again.
  set_preferences(json{{"magnetFileSelectionPolicy", "prompt"}});
  // Rows of the earlier cases are still there, three by now, so the check compares counts instead
  // of expecting an empty table.
  const std::size_t before = testing::selection_rows(*runtime_, *db_).size();
  // The word in place of a number makes the engine itself refuse the add, after the selection row
  // was written. That is why the reply is an Rpc error and not InvalidInput.
  auto refused = invoke("aria2_add_uri", {{"uris", {"magnet:?xt=urn:btih:" + std::string(40, 'f')}},
                                          {"options", {{"max-connection-per-server", "many"}}}})
                     .get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().contains("Rpc")) << refused.error().dump();
  EXPECT_EQ(testing::selection_rows(*runtime_, *db_).size(), before);
}

TEST_F(SubmissionIntegrationTest, ABrowserRequestCarriesItsHeadersButNotItsFraming) {
  server_.serve_bytes("/report.pdf", payload(2048));
  AddRequest request;
  request.id = "browser-1";
  request.url = server_.url("/report.pdf");
  request.cookie = "sid=abc";
  request.referer = server_.url("/page");
  request.user_agent = "Browser/1.0";
  // The list mixes an ordinary header, which should pass, with ones that belong to the browser's
  // own connection. Handing on Host, for example, would make the download ask for a different
  // site.
  request.request_headers = {{"Host", "evil.test"},
                             {"Accept-Language", "en-GB"},
                             {"Proxy-Authorization", "Basic eDp5"},
                             {"Connection", "close"}};
  request.filename = "report.pdf";
  auto preferences = load_browser_download_preferences(*app_);
  ASSERT_TRUE(preferences.has_value());
  // Turns the browser request into engine options; the cookie, the referer and the headers travel
  // inside these from here on.
  auto options = build_input_engine_options(*preferences, request);
  ASSERT_TRUE(options.has_value()) << options.error().to_string();

  // What POST /add does for the direct path: record the request, then submit it.
  testing::plant_submission(*runtime_, *db_, request.id, "0123456789abc4b1");
  // The request id makes submit_download look up the planted row and use its gid, so the row has
  // to exist before the call.
  DownloadRequest submission{UriSource{{request.url}}, std::move(*options), request.id};
  auto gid = run(submit_download(submission_states(*app_), std::move(submission)));
  ASSERT_TRUE(gid.has_value()) << gid.error().to_string();
  EXPECT_EQ(*gid, "0123456789abc4b1");
  ASSERT_TRUE(completes(*gid)) << task_status(*gid);

  const auto seen = server_.requests_for("/report.pdf");
  ASSERT_FALSE(seen.empty());
  // The very first request is examined, so the headers must be there from the start and not only
  // on a retry.
  const auto& first = seen.front();
  EXPECT_EQ(first.header("Cookie"), "sid=abc");
  EXPECT_EQ(first.header("Referer"), server_.url("/page"));
  EXPECT_EQ(first.header("User-Agent"), "Browser/1.0");
  EXPECT_EQ(first.header("Accept-Language"), "en-GB");
  // The engine must derive Host from the link, so the server sees its own address and port and not
  // the value the browser request carried.
  EXPECT_EQ(first.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_FALSE(first.header("Proxy-Authorization").has_value());
  EXPECT_EQ(testing::read_submission(*runtime_, *db_, request.id)->state, "submitted");
}

}  // namespace
}  // namespace kestrune::downloads
