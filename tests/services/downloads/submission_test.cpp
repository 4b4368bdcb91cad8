// Download submission against the scripted engine and a real history.db:
// what the engine is sent (file names, ED2K bootstrap files, saved
// credentials, magnet and media options), the request-id rules, the clean-up
// of a selection row after a refused add, and cancellation.

#include "services/downloads/submission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "app/paths.h"
#include "database/credentials.h"
#include "services/config/runtime_config.h"
#include "services/downloads/submission_fixture.h"
#include "services/tasks/policy.h"
#include "services/tasks/task_fixture.h"

namespace kestrune::downloads {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::engine_task;
using testing::ScriptedReply;
using testing::ScriptedRequest;

// The hash is 40 hex digits, the length of an info hash in hexadecimal form.
constexpr std::string_view kMagnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";

// Joins the scripted engine with a real database and the gate. The constructor sets up an engine
// that accepts adds and holds no tasks; a test then overrides single replies and compares what the
// engine received with what was stored.
class SubmissionTest : public testing::TaskServiceTest {
 protected:
  SubmissionTest() {
    gate_ = &app_->emplace<SubmissionGate>();
    open_database();
    set_preferences(json::object());
    // The engine answers an add with the gid it was given, as aria2 does.
    engine_.on("aria2.addUri",
               [](const ScriptedRequest& r) { return ScriptedReply::result(r.params[1]["gid"]); });
    // The options are the third parameter here, after the torrent and the URI list, while addUri
    // has them second.
    engine_.on("aria2.addTorrent",
               [](const ScriptedRequest& r) { return ScriptedReply::result(r.params[2]["gid"]); });
    engine_.on("aria2.saveSession", ScriptedReply::result("OK"));
    // Empty task lists mean that a confirmation finds no task under its reserved gid and goes on
    // to add one; tests of the other path replace one of these replies.
    for (const char* m : {"aria2.tellActive", "aria2.tellWaiting", "aria2.tellStopped"}) {
      engine_.on(m, ScriptedReply::result(json::array()));
    }
  }

  // The options of the n-th addUri the engine received.
  json sent_options(std::size_t n = 0) const {
    // Counts from 0 over the adds received so far. Too large an index records a failure and
    // returns a null json instead of reading past the end.
    auto adds = engine_.requests_for("aria2.addUri");
    EXPECT_GT(adds.size(), n);
    return adds.size() > n ? adds[n].params[1] : json();
  }

  std::size_t task_changes() const { return shell_->events_named("tasks:changed").size(); }

  std::optional<testing::SubmissionRowView> row(const std::string& id) {
    return testing::read_submission(*runtime_, *db_, id);
  }

  // Points to the application's gate, so that a test can hold its mutex and stop a confirmation at
  // that point.
  SubmissionGate* gate_ = nullptr;
};

TEST_F(SubmissionTest, AUriIsAddedUnderAGeneratedGidAndAnnounced) {
  const json gid = ok("aria2_add_uri",
                      {{"uris", {"http://127.0.0.1:1/f.bin"}}, {"options", {{"dir", "/tmp/d"}}}});
  ASSERT_TRUE(gid.is_string());
  const json options = sent_options();
  // The echoing script returns what it was sent, so this compares the command's reply with the gid
  // in the request.
  EXPECT_EQ(options["gid"], gid);
  EXPECT_EQ(options["dir"], "/tmp/d");
  // HTTP downloads are probed for media first, in the default format.
  EXPECT_EQ(options["media-pause-after-probe"], "true");
  // No runtime config state is registered in this test, so the value is the built-in default; the
  // next test registers one and gets mkv.
  EXPECT_EQ(options["media-format"], "mp4");
  const auto events = shell_->events_named("tasks:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (json{{"gid", gid}}));
  // The new task owes the user its download-started notice.
  EXPECT_TRUE(run(tasks::is_start_pending(state().policy, gid.get<std::string>())));
}

TEST_F(SubmissionTest, MediaOptionsKeepTheCallersAndFollowTheRuntimeConfig) {
  // Registered before the adds, because the submission reads the default media format from this
  // state.
  auto& runtime_config = app_->emplace<config::RuntimeConfigState>();
  ASSERT_TRUE(run(
      config::refresh_runtime_config_state(runtime_config, json{{"mediaDefaultFormat", "mkv"}})));
  ok("aria2_add_uri", {{"uris", {"https://a.test/v"}}, {"options", {{"media", "file"}}}});
  // The caller gave neither of the two media options checked here, so both are filled in, the
  // format from the runtime config.
  json options = sent_options(0);
  EXPECT_EQ(options["media-pause-after-probe"], "true");
  EXPECT_EQ(options["media-format"], "mkv");
  // Without automatic media handling nothing is hidden.
  EXPECT_FALSE(run(tasks::has_hidden_tasks(state().policy)));

  ok("aria2_add_uri",
     {{"uris", {"https://a.test/v"}},
      {"options", {{"media-pause-after-probe", "false"}, {"media-format", "webm"}}}});
  options = sent_options(1);
  // Options that the caller sets are left alone, even where they turn the probing off.
  EXPECT_EQ(options["media-pause-after-probe"], "false");
  EXPECT_EQ(options["media-format"], "webm");

  // Not every URI is HTTP: no media options.
  for (const json& uris : {json{"ftp://a.test/f"}, json{"https://a.test/f", "sftp://b.test/f"}}) {
    SCOPED_TRACE(uris.dump());
    // The number of adds so far is the index of the next one, which keeps the lookup right however
    // many adds came before.
    const std::size_t before = engine_.requests_for("aria2.addUri").size();
    ok("aria2_add_uri", {{"uris", uris}, {"options", json::object()}});
    options = sent_options(before);
    EXPECT_FALSE(options.contains("media-pause-after-probe"));
    EXPECT_FALSE(options.contains("media-format"));
  }
}

TEST(NormalizeDownloadUri, TheEngineGetsSchemeAndHostInLowerCase) {
  // Only parts without a meaning in their case are changed: http, https and ftp links get a
  // lower-case scheme and host, and the default port 443 goes. Paths, escapes such as %41 and the
  // file name in an ED2K link stay as they are. For sftp and magnet just the scheme changes, and
  // text that is no link passes through.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP://Example.TEST/A%41.bin", "http://example.test/A%41.bin"},
      {"HTTPS://a.test:443/x", "https://a.test/x"},
      {"Ftp://A.test/f", "ftp://a.test/f"},
      {"MAGNET:?xt=urn:btih:ABC", "magnet:?xt=urn:btih:ABC"},
      {"ED2K://|file|A.bin|1|0123456789ABCDEF0123456789ABCDEF|/",
       "ed2k://|file|A.bin|1|0123456789ABCDEF0123456789ABCDEF|/"},
      {"SFTP://Host/Path", "sftp://Host/Path"},
      {"not a link", "not a link"},
      {"", ""},
  };
  for (const auto& [given, sent] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(normalize_download_uri(given), sent);
  }
}

// Runs the normalisation through the command, which shows that it is applied to the links actually
// sent and not just available as a function.
TEST_F(SubmissionTest, AnUpperCaseSchemeReachesTheEngineInLowerCase) {
  ok("aria2_add_uri", {{"uris", {"HTTP://A.Test/File.bin"}}, {"options", json::object()}});
  auto adds = engine_.requests_for("aria2.addUri");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].params[0], json::array({"http://a.test/File.bin"}));
}

TEST_F(SubmissionTest, FileNamesMustBePlainNames) {
  // The cases cover climbing out of the directory, a plain separator, the parent directory as a
  // whole name, and con, a reserved device name on Windows even with an extension.
  for (const json& options : {json{{"out", "../x.bin"}}, json{{"out", "a/b"}},
                              json{{"filename-hint", ".."}}, json{{"out", "con.txt"}}}) {
    SCOPED_TRACE(options.dump());
    EXPECT_EQ(err("aria2_add_uri", {{"uris", {"https://a.test/f"}}, {"options", options}}),
              (json{{"InvalidInput", "Enter a filename without a path or reserved characters"}}));
  }
  // The names are checked before the engine is called, so a refusal leaves neither a task nor a
  // change event.
  EXPECT_TRUE(engine_.requests_for("aria2.addUri").empty());
  EXPECT_EQ(task_changes(), 0u);
  // A name that is not a string is the engine's business; a plain one passes.
  ok("aria2_add_uri", {{"uris", {"https://a.test/f"}}, {"options", {{"out", "report.pdf"}}}});
  // The browser's suggestion is only a hint: made safe, not refused.
  ok("aria2_add_uri",
     {{"uris", {"https://a.test/f"}}, {"options", {{"filename-hint", "/etc/passwd"}}}});
  // The slashes become underscores, so the hint cannot lead out of the download directory. Index 1
  // is right because report.pdf was the first add to get through.
  EXPECT_EQ(sent_options(1)["filename-hint"], "_etc_passwd");
  // A torrent's options are not looked at here.
  const json gid =
      ok("aria2_add_torrent", {{"torrent", "ZGF0YQ=="}, {"options", {{"out", "a/b"}}}});
  auto adds = engine_.requests_for("aria2.addTorrent");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].params[0], "ZGF0YQ==");
  EXPECT_EQ(adds[0].params[1], json::array());
  // The path in out arrives unchanged, and the gid is the one addition to the caller's options.
  EXPECT_EQ(adds[0].params[2], (json{{"out", "a/b"}, {"gid", gid}}));
}

TEST_F(SubmissionTest, Ed2kFileLinksGetTheBootstrapFiles) {
  // The leading blanks and the upper-case scheme and keyword are deliberate: the link must be
  // recognised as a file link in spite of them.
  ok("aria2_add_uri", {{"uris", {"  ED2K://|FILE|a.bin|1|0123456789ABCDEF0123456789ABCDEF|/"}},
                       {"options", json::object()}});
  const json options = sent_options(0);
  ASSERT_TRUE(options.contains("ed2k-server-list")) << options.dump();
  EXPECT_TRUE(options["ed2k-server-list"].get<std::string>().ends_with("ed2k/server.met"));
  EXPECT_TRUE(options["ed2k-node-list"].get<std::string>().ends_with("ed2k/nodes.dat"));
  // The option must name a file that is really on disk, since the engine reads it by path.
  EXPECT_TRUE(fs::exists(options["ed2k-server-list"].get<std::string>()));

  // A caller's own list is kept; a server link does not count.
  ok("aria2_add_uri", {{"uris", {"ed2k://|file|b|1|0123456789abcdef0123456789abcdef|/"}},
                       {"options", {{"ed2k-server-list", "/mine.met"}}}});
  // A list set by the caller wins over the bundled one, just as the caller's media options do.
  EXPECT_EQ(sent_options(1)["ed2k-server-list"], "/mine.met");
  ok("aria2_add_uri", {{"uris", {"ed2k://|server|1.2.3.4|4661|/"}}, {"options", json::object()}});
  EXPECT_FALSE(sent_options(2).contains("ed2k-server-list"));
}

// Saves one credential for the origin http, files.test, port 8080. The path /x in the saved link
// plays no part in later lookups.
class SubmissionCredentialTest : public SubmissionTest {
 protected:
  SubmissionCredentialTest() {
    auto saved =
        run(database::save_http_auth_credential(*db_, "http://files.test:8080/x", "ann", "s3cret"));
    EXPECT_TRUE(saved.has_value()) << saved.error().to_string();
  }
};

TEST_F(SubmissionCredentialTest, SavedCredentialsFillTheOptionsOfOneOrigin) {
  // The links differ in the case of the host and in the path, yet share one origin, so a single
  // credential fits both.
  ok("aria2_add_uri", {{"uris", {"http://FILES.test:8080/a", "http://files.test:8080/b"}},
                       {"options", json::object()}});
  json options = sent_options(0);
  EXPECT_EQ(options["http-user"], "ann");
  EXPECT_EQ(options["http-passwd"], "s3cret");
  auto found = run(database::find_http_auth_credential(*db_, "http://files.test:8080/"));
  ASSERT_TRUE(found.has_value() && found->has_value());
  // Filling in the credential also stamps its time of last use.
  EXPECT_TRUE((*found)->last_used_at.has_value());

  // Null options become an object holding the credential.
  ok("aria2_add_uri", {{"uris", {"http://files.test:8080/a"}}, {"options", nullptr}});
  EXPECT_EQ(sent_options(1)["http-user"], "ann");

  struct Case {
    json uris;
    json options;
  };
  // Each case breaks one condition: a second host, a second port, another scheme, a link that
  // cannot be parsed, and a user name the caller has already set.
  const std::vector<Case> without{
      {{"http://files.test:8080/a", "http://other.test:8080/b"}, json::object()},
      {{"http://files.test:8080/a", "http://files.test:8081/b"}, json::object()},
      {{"ftp://files.test:8080/a"}, json::object()},
      {{"http://files.test:8080/a", "not a url"}, json::object()},
      {{"http://files.test:8080/a"}, {{"http-user", "bob"}}},
  };
  for (std::size_t i = 0; i < without.size(); ++i) {
    SCOPED_TRACE(without[i].uris.dump());
    ok("aria2_add_uri", {{"uris", without[i].uris}, {"options", without[i].options}});
    // Two adds were sent before the loop, so case 0 is add 2 and case 4 is add 6.
    options = sent_options(2 + i);
    // Expects an empty name in the first four cases and bob in the last, where the saved password
    // must not be paired with another user.
    EXPECT_EQ(options.value("http-user", ""), without[i].options.value("http-user", ""));
    EXPECT_FALSE(options.contains("http-passwd"));
  }
  // Null options without a credential are refused by the add.
  EXPECT_EQ(err("aria2_add_uri", {{"uris", {"http://nobody.test/a"}}, {"options", nullptr}}),
            (json{{"InvalidInput", "Download options must be an object"}}));
}

TEST_F(SubmissionCredentialTest, UnreadableCredentialsAreReportedOnceAndSkipped) {
  testing::CapturedLog logs;
  // The assertion also guards the path: remove returns false if there was no such file, and the
  // rest would then test nothing.
  ASSERT_TRUE(fs::remove(tmp_.path() / "data" / kAppIdentifier / database::kCredentialKeyFileName));
  for (int i = 0; i < 2; ++i) {
    // The add still succeeds without the credential; failing to read it must not cost the user the
    // download.
    ok("aria2_add_uri", {{"uris", {"http://files.test:8080/a"}}, {"options", json::object()}});
    EXPECT_FALSE(sent_options(static_cast<std::size_t>(i)).contains("http-user"));
  }
  // Of the two failures the first is logged as a warning and the second as a debug message, so a
  // long series of adds does not flood the log with the same warning.
  EXPECT_EQ(logs.count(log::Level::Warn, kDownloadsLogTarget,
                       "downloads: saved HTTP credentials unavailable"),
            1u);
  EXPECT_EQ(logs.count(log::Level::Debug, kDownloadsLogTarget,
                       "downloads: saved HTTP credentials unavailable"),
            1u);
  for (const auto& record : logs.records())
    EXPECT_EQ(record.message.find("s3cret"), std::string::npos);
}

// A waiting task with one file fetched from these URIs.
json task_with_uris(const std::string& gid, const std::vector<std::string>& uris) {
  json list = json::array();
  for (const auto& uri : uris) list.push_back({{"uri", uri}, {"status", "used"}});
  // Numbers and flags are given as strings because aria2 reports them that way in its JSON
  // replies.
  return engine_task(gid, "paused",
                     {{"files", json::array({{{"index", "1"},
                                              {"path", "/downloads/" + gid},
                                              {"length", "1024"},
                                              {"completedLength", "0"},
                                              {"selected", "true"},
                                              {"uris", list}}})}});
}

// At engine start the options of every waiting download of one HTTP origin
// with a saved credential are asked in one multicall (a download of another
// origin is not asked); a download whose options name the saved user
// without a password gets the password back. A fault answers for its own
// download only, with the error its own getOption would have given.
TEST_F(SubmissionCredentialTest, SavedPasswordsAreRestoredFromOneBatchOfOptionReads) {
  const std::string site = "http://files.test:8080/";
  const json tasks = json::array({
      task_with_uris("00000000000000c1", {site + "a"}),  // restored
      task_with_uris("00000000000000c2", {site + "b"}),  // its getOption faults
      task_with_uris("00000000000000c3", {site + "c"}),  // has a password
      task_with_uris("00000000000000c4",
                     {"http://other.test/d"}),           // its origin has no saved credential
      task_with_uris("00000000000000c5", {site + "e"}),  // another user
      task_with_uris("00000000000000c6", {site + "f", site + "g"}),             // restored
      task_with_uris("00000000000000c7", {site + "h", "http://other.test/h"}),  // two origins
  });
  engine_.on("aria2.tellWaiting", ScriptedReply::result(tasks));
  // No reply is scripted for system.multicall itself: the calls packed inside it are answered here
  // one by one, so one can fault while its neighbours succeed.
  engine_.on("aria2.getOption", [](const ScriptedRequest& r) {
    const auto gid = r.params[0].get<std::string>();
    if (gid == "00000000000000c2") return ScriptedReply::error(1, "GID " + gid + " is not found");
    if (gid == "00000000000000c3") {
      return ScriptedReply::result({{"http-user", "ann"}, {"http-passwd", "old"}});
    }
    if (gid == "00000000000000c5") return ScriptedReply::result({{"http-user", "bob"}});
    return ScriptedReply::result({{"http-user", "ann"}, {"split", "5"}});
  });
  engine_.on("aria2.changeOption", ScriptedReply::result("OK"));
  // What the single call answers for the download whose read faults.
  const auto single = run(tasks::get_option(state(), "00000000000000c2"));
  ASSERT_FALSE(single.has_value());
  // Drops the single call just made, so that the method list below starts with the restore.
  engine_.clear_requests();

  testing::CapturedLog logs;
  auto restored = run(restore_saved_passwords(*app_));
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  // The two are c1 and c6. The read of c2 faults, c3 already has a password, c5 belongs to bob,
  // and c4 and c7 are ruled out by their links.
  EXPECT_EQ(*restored, 2u);

  // Fixes the order and the cost: one list, one batch for all the reads, then one change for each
  // restored download.
  EXPECT_EQ(methods(), (std::vector<std::string>{"aria2.tellWaiting", "system.multicall",
                                                 "aria2.changeOption", "aria2.changeOption"}));
  const auto batch = engine_.requests_for("system.multicall");
  ASSERT_EQ(batch.size(), 1u);
  std::vector<std::string> asked;
  for (const auto& call : batch[0].params[0]) {
    EXPECT_EQ(call["methodName"], "aria2.getOption");
    asked.push_back(call["params"][0].get<std::string>());
  }
  // c4 and c7 are missing because their URIs alone rule them out, before any options are read. The
  // order is that of the waiting list.
  EXPECT_EQ(asked,
            (std::vector<std::string>{"00000000000000c1", "00000000000000c2", "00000000000000c3",
                                      "00000000000000c5", "00000000000000c6"}));
  const auto changes = engine_.requests_for("aria2.changeOption");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].params[0], "00000000000000c1");
  EXPECT_EQ(changes[1].params[0], "00000000000000c6");
  // The change holds the password alone, so the other options of the download, such as split, are
  // not written back.
  for (const auto& change : changes) EXPECT_EQ(change.params[1], (json{{"http-passwd", "s3cret"}}));

  EXPECT_EQ(logs.count(log::Level::Warn, kDownloadsLogTarget,
                       "downloads: cannot set the saved password of 00000000000000c2: " +
                           single.error().to_string()),
            1u);
  // The same message without a gid matches once as well, so c2 is the sole download that was
  // complained about.
  EXPECT_EQ(logs.count(log::Level::Warn, kDownloadsLogTarget,
                       "downloads: cannot set the saved password of"),
            1u);
}

// With no credential saved nothing can be restored: the engine start asks
// the engine nothing for it, however long the queue.
TEST_F(SubmissionTest, WithoutSavedCredentialsNoWaitingDownloadIsRead) {
  engine_.on("aria2.tellWaiting", ScriptedReply::result(json::array({task_with_uris(
                                      "00000000000000f1", {"http://files.test/a"})})));
  // This reply names a user without a password, so the download would look like a candidate if it
  // were read. The zero below therefore has to come from the missing credential.
  engine_.on("aria2.getOption", ScriptedReply::result({{"http-user", "ann"}}));
  engine_.clear_requests();
  auto restored = run(restore_saved_passwords(*app_));
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  EXPECT_EQ(*restored, 0u);
  // The list of waiting downloads is not fetched either; the database is enough to decide.
  EXPECT_EQ(methods(), std::vector<std::string>{});
}

TEST_F(SubmissionCredentialTest, ManyWaitingDownloadsAreReadInBoundedBatches) {
  json tasks = json::array();
  for (int i = 0; i < 230; ++i) {
    // Sixteen hex digits and the terminating zero. The gids run from d000 to d0e5, padded with
    // zeros on the left.
    char gid[17];
    std::snprintf(gid, sizeof gid, "%016x", 0xd000 + i);
    tasks.push_back(task_with_uris(gid, {"http://files.test:8080/" + std::to_string(i)}));
  }
  engine_.on("aria2.tellWaiting", ScriptedReply::result(tasks));
  engine_.on("aria2.getOption", [](const ScriptedRequest&) {
    // No user name in the reply means that there is no login to complete, so each download is read
    // and none is changed.
    return ScriptedReply::result({{"split", "5"}});
  });
  auto restored = run(restore_saved_passwords(*app_));
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  EXPECT_EQ(*restored, 0u);
  const auto batches = engine_.requests_for("system.multicall");
  // Three full-as-possible batches for 230 reads fit a limit between 77 and 114 calls; a limit of
  // 100, for instance, would give 100, 100 and 30. Changing the limit beyond that range changes
  // this count.
  ASSERT_EQ(batches.size(), 3u);
  std::size_t calls = 0;
  for (const auto& b : batches) calls += b.params[0].size();
  // The batches together hold one read for each download, so none is dropped or repeated where one
  // batch ends and the next begins.
  EXPECT_EQ(calls, 230u);
  EXPECT_TRUE(engine_.requests_for("aria2.getOption").empty());
}

// A batch the engine does not answer fails each of its downloads alone, with
// the call's own error.
TEST_F(SubmissionCredentialTest, AFailedBatchIsReportedForEachOfItsDownloads) {
  engine_.on("aria2.tellWaiting",
             ScriptedReply::result(
                 json::array({task_with_uris("00000000000000e1", {"http://files.test:8080/a"}),
                              task_with_uris("00000000000000e2", {"http://files.test:8080/b"})})));
  // The error answers the multicall as a whole, unlike a fault inside it, so there is no separate
  // result for either download.
  engine_.on("system.multicall", ScriptedReply::error(7, "busy"));
  testing::CapturedLog logs;
  auto restored = run(restore_saved_passwords(*app_));
  // The restore as a whole still succeeds, because failures of single downloads are logged and not
  // returned.
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  EXPECT_EQ(*restored, 0u);
  for (const char* gid : {"00000000000000e1", "00000000000000e2"}) {
    EXPECT_EQ(logs.count(log::Level::Warn, kDownloadsLogTarget,
                         std::string("downloads: cannot set the saved password of ") + gid + ": "),
              1u)
        << gid;
  }
  EXPECT_TRUE(engine_.requests_for("aria2.changeOption").empty());
}

TEST_F(SubmissionTest, MagnetSelectionRowsFollowThePolicy) {
  ok("aria2_add_uri", {{"uris", {std::string(kMagnet)}}, {"options", json::object()}});
  json options = sent_options(0);
  // Pausing after the metadata keeps the engine from fetching content before the user has chosen
  // files.
  EXPECT_EQ(options["pause-metadata"], "true");
  EXPECT_EQ(options["check-integrity"], "true");
  EXPECT_EQ(options["force-save"], "true");
  const std::string gid = options["gid"];
  // The row stands under the gid that the engine was sent, which is how the later choice of files
  // finds its task.
  EXPECT_EQ(testing::selection_rows(*runtime_, *db_),
            (std::map<std::string, std::string>{{gid, "prompt"}}));

  // Files already chosen: no row, no pause.
  ok("aria2_add_uri", {{"uris", {"MAGNET:?xt=urn:btih:1111111111111111111111111111111111111111"}},
                       {"options", {{"select-file", "1,2"}}}});
  EXPECT_EQ(sent_options(1)["pause-metadata"], "false");
  // Still the single row of the first magnet; the second add wrote none. Its upper-case scheme is
  // recognised as a magnet all the same.
  EXPECT_EQ(testing::selection_rows(*runtime_, *db_).size(), 1u);

  // A gid that is not text.
  EXPECT_EQ(err("aria2_add_uri", {{"uris", {std::string(kMagnet)}}, {"options", {{"gid", 7}}}}),
            (json{{"InvalidInput", "Invalid task ID"}}));
  // Options that are no object.
  EXPECT_EQ(err("aria2_add_uri", {{"uris", {std::string(kMagnet)}}, {"options", json::array()}}),
            (json{{"InvalidInput", "Download options must be an object"}}));
  // Unreadable preferences stop the magnet.
  set_preferences(json{{"magnetFileSelectionPolicy", "everything"}});
  // An unknown policy name is an error and not a silent fallback to the default, since the
  // fallback could start a download the user wanted to be asked about.
  EXPECT_EQ(err("aria2_add_uri", {{"uris", {std::string(kMagnet)}}, {"options", json::object()}})
                .begin()
                .key(),
            "Store");
  // Just the first two adds got through; the three refused ones ended before the engine was
  // called.
  EXPECT_EQ(engine_.requests_for("aria2.addUri").size(), 2u);
}

TEST_F(SubmissionTest, AFreshInstallAddsMagnetsWithTheDefaultPolicy) {
  auto store = config::open_store(*app_, config::kConfigStore);
  // The fixture stored an empty preferences object; the test goes further and removes the key
  // itself.
  ASSERT_TRUE(store.has_value());
  (*store)->erase("preferences");
  ok("aria2_add_uri", {{"uris", {std::string(kMagnet)}}, {"options", json::object()}});
  EXPECT_EQ(sent_options(0)["pause-metadata"], "true");
  EXPECT_EQ(testing::selection_rows(*runtime_, *db_).begin()->second, "prompt");
}

// The selection row is written before the engine is asked, so a refusal has to undo it. Without
// that step the table would collect rows for tasks that do not exist.
TEST_F(SubmissionTest, ARefusedMagnetLeavesNoSelectionRow) {
  engine_.on("aria2.addUri", ScriptedReply::error(1, "Unrecognized URI or unsupported protocol"));
  const json error =
      err("aria2_add_uri", {{"uris", {std::string(kMagnet)}}, {"options", json::object()}});
  EXPECT_EQ(error["Rpc"]["message"], "Unrecognized URI or unsupported protocol");
  EXPECT_TRUE(testing::selection_rows(*runtime_, *db_).empty());
  // The change event follows a successful add, so a refused one stays silent.
  EXPECT_EQ(task_changes(), 0u);

  // A transport failure may have created the task: its row stays.
  engine_.on("aria2.addUri", ScriptedReply::drop());
  const json lost =
      err("aria2_add_uri", {{"uris", {std::string(kMagnet)}}, {"options", json::object()}});
  EXPECT_TRUE(lost.contains("Aria2")) << lost.dump();
  EXPECT_EQ(testing::selection_rows(*runtime_, *db_).size(), 1u);
}

TEST_F(SubmissionTest, ARefusedAddOfAnotherTasksGidLeavesItsRowAlone) {
  // The row of an existing task; this add writes none (files chosen) and is refused.
  ASSERT_TRUE(run(database::insert_bt_selection(*db_, "00000000000000aa",
                                                database::MagnetSelectionPolicy::Manual)));
  engine_.on("aria2.addUri", ScriptedReply::error(1, "GID 00000000000000aa is not unique"));
  // With files already chosen this add writes no row of its own, so its clean-up has nothing to
  // remove, even though a row with the same gid exists.
  err("aria2_add_uri", {{"uris", {std::string(kMagnet)}},
                        {"options", {{"gid", "00000000000000aa"}, {"select-file", "1"}}}});
  EXPECT_EQ(testing::selection_rows(*runtime_, *db_).size(), 1u);
  // The same gid needing a selection: the insert leaves the existing row as
  // it is, so the refusal must not take that row away either.
  err("aria2_add_uri",
      {{"uris", {std::string(kMagnet)}}, {"options", {{"gid", "00000000000000aa"}}}});
  // The stored policy is still manual. Had the add overwritten the row it would read prompt, and
  // had the clean-up gone by the gid alone the table would be empty.
  EXPECT_EQ(testing::selection_rows(*runtime_, *db_),
            (std::map<std::string, std::string>{{"00000000000000aa", "manual"}}));
}

TEST_F(SubmissionTest, AConfirmedMagnetKeepsItsRowOnlyWhileItsTaskMayExist) {
  // Cancelled while the confirmation waited for the gate: no task, no row.
  testing::plant_submission(*runtime_, *db_, "m1", "00000000000000e1", "confirming", "{}");
  {
    // Holding the gate stops the confirmation between writing its selection row and its decision
    // under the gate, which is where the cancellation has to fall.
    auto held = gate_->mutex.blocking_lock();
    auto promise = std::make_shared<std::promise<commands::Reply>>();
    auto confirmed = promise->get_future();
    commands::invoke_dispatcher(
        *app_, table_,
        commands::Invoke{
            "aria2_add_uri",
            json{
                {"uris", {std::string(kMagnet)}}, {"options", json::object()}, {"requestId", "m1"}},
            [promise](commands::Reply r) { promise->set_value(std::move(r)); }});
    // The selection row is written before the gate is taken.
    for (int i = 0; i < 200 && testing::selection_rows(*runtime_, *db_).empty(); ++i) {
      // Waits up to 200 times 10 ms, about two seconds, for the row to appear; the assertion after
      // the loop reports it if it does not.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(testing::selection_rows(*runtime_, *db_).size(), 1u);
    // The test plays the canceller itself: it already holds the gate and writes the mark straight
    // into the database.
    ASSERT_TRUE(run(database::with_database(
        *db_, [](database::Connection& c) { return mark_submission_cancelled(c, "m1"); })));
    // The gate has to be released before the reply is awaited, or the confirmation would wait for
    // the gate and the test for the confirmation.
    held.unlock();
    const auto reply = confirmed.get();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), (json{{"Conflict", "Download request was cancelled"}}));
  }
  EXPECT_TRUE(testing::selection_rows(*runtime_, *db_).empty());
  EXPECT_TRUE(engine_.requests_for("aria2.addUri").empty());

  // The engine took the task but the session could not be saved: the task
  // exists, so its selection row stays for the user's choice of files.
  testing::plant_submission(*runtime_, *db_, "m2", "00000000000000e2", "confirming", "{}");
  engine_.on("aria2.saveSession", ScriptedReply::error(1, "Failed to save session"));
  const json error =
      err("aria2_add_uri",
          {{"uris", {std::string(kMagnet)}}, {"options", json::object()}, {"requestId", "m2"}});
  EXPECT_EQ(error["Rpc"]["message"], "Failed to save session");
  // This one add belongs to m2, as the cancelled m1 sent none.
  EXPECT_EQ(engine_.requests_for("aria2.addUri").size(), 1u);
  EXPECT_EQ(testing::selection_rows(*runtime_, *db_),
            (std::map<std::string, std::string>{{"00000000000000e2", "prompt"}}));

  // The engine refuses the confirmed add: the row goes with it.
  testing::plant_submission(*runtime_, *db_, "m3", "00000000000000e3", "confirming", "{}");
  engine_.on("aria2.addUri", ScriptedReply::error(1, "Unrecognized URI"));
  err("aria2_add_uri",
      {{"uris", {std::string(kMagnet)}}, {"options", json::object()}, {"requestId", "m3"}});
  EXPECT_FALSE(testing::selection_rows(*runtime_, *db_).contains("00000000000000e3"));
  // The submission row is not ended by the refusal, while the selection row is removed; the two
  // are handled separately.
  EXPECT_EQ(row("m3")->state, "confirming");
}

TEST_F(SubmissionTest, RequestIdsDecideByTheirRow) {
  // An id without a row is reported as expired and not treated as a new download.
  EXPECT_EQ(
      err("aria2_add_uri",
          {{"uris", {"https://a.test/f"}}, {"options", json::object()}, {"requestId", "never"}}),
      (json{{"NotFound", "Download request expired"}}));

  testing::plant_submission(*runtime_, *db_, "gone", "00000000000000c1", "cancelled");
  EXPECT_EQ(
      err("aria2_add_uri",
          {{"uris", {"https://a.test/f"}}, {"options", json::object()}, {"requestId", "gone"}}),
      (json{{"Conflict", "Download request was cancelled"}}));

  // Submitted: the stored gid, no engine call, no event, whatever the options.
  testing::plant_submission(*runtime_, *db_, "done", "00000000000000d1", "submitted");
  // The options are the number 5, which would be refused for an open request. The answer shows
  // that the state of the row is checked before the options.
  EXPECT_EQ(
      ok("aria2_add_uri", {{"uris", {"https://a.test/f"}}, {"options", 5}, {"requestId", "done"}}),
      "00000000000000d1");
  EXPECT_TRUE(engine_.requests().empty());
  EXPECT_EQ(task_changes(), 0u);

  // Pending or confirming, options not an object.
  testing::plant_submission(*runtime_, *db_, "p0", "00000000000000e0");
  // For an open request the options are checked, in contrast to the submitted one above.
  EXPECT_EQ(
      err("aria2_add_uri", {{"uris", {"https://a.test/f"}}, {"options", "x"}, {"requestId", "p0"}}),
      (json{{"InvalidInput", "Download options must be an object"}}));
}

TEST_F(SubmissionTest, AConfirmationAddsUnderTheReservedGidAndEndsTheRow) {
  testing::plant_submission(*runtime_, *db_, "req-1", "00000000000000f1", "confirming",
                            R"({"id":"req-1","cookie":"secret-cookie"})");
  // The caller asks for a gid of its own, and the reserved one wins. Otherwise a repeated
  // confirmation could not find the task it had created.
  EXPECT_EQ(ok("aria2_add_uri", {{"uris", {"https://a.test/f"}},
                                 {"options", {{"gid", "ffffffffffffffff"}}},
                                 {"requestId", "req-1"}}),
            "00000000000000f1");
  EXPECT_EQ(sent_options()["gid"], "00000000000000f1");
  // The session is saved as part of the confirmation, before the row counts as submitted, so that
  // the engine has the task on record by then.
  EXPECT_EQ(engine_.requests_for("aria2.saveSession").size(), 1u);
  auto r = row("req-1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state, "submitted");
  EXPECT_FALSE(r->request.has_value());  // the browser's cookie is gone with it
  EXPECT_EQ(task_changes(), 1u);

  // Again: the stored gid, nothing repeated.
  EXPECT_EQ(
      ok("aria2_add_uri",
         {{"uris", {"https://a.test/f"}}, {"options", json::object()}, {"requestId", "req-1"}}),
      "00000000000000f1");
  // The count is unchanged from the first confirmation, so the stored gid was returned without
  // asking the engine to add or save again.
  EXPECT_EQ(engine_.requests_for("aria2.addUri").size(), 1u);
  EXPECT_EQ(engine_.requests_for("aria2.saveSession").size(), 1u);
}

TEST_F(SubmissionTest, AConfirmationOfATaskTheEngineHasSkipsTheAdd) {
  testing::plant_submission(*runtime_, *db_, "req-2", "00000000000000f2", "confirming", "{}");
  // The engine already lists a task under the reserved gid, as it would after an earlier
  // confirmation that got no further than the add.
  engine_.on("aria2.tellWaiting",
             ScriptedReply::result(json::array({engine_task("00000000000000f2", "waiting")})));
  EXPECT_EQ(
      ok("aria2_add_uri",
         {{"uris", {"https://a.test/f"}}, {"options", json::object()}, {"requestId", "req-2"}}),
      "00000000000000f2");
  EXPECT_TRUE(engine_.requests_for("aria2.addUri").empty());
  // The save is not skipped along with the add, since the earlier attempt may have stopped before
  // it.
  EXPECT_EQ(engine_.requests_for("aria2.saveSession").size(), 1u);
  EXPECT_EQ(row("req-2")->state, "submitted");
}

TEST_F(SubmissionTest, AFailedSessionSaveLeavesTheRowForTheNextConfirmation) {
  testing::plant_submission(*runtime_, *db_, "req-3", "00000000000000f3", "confirming", "{}");
  // The add itself succeeds with the fixture's reply, so the failure falls between creating the
  // task and ending the row.
  engine_.on("aria2.saveSession", ScriptedReply::error(1, "Failed to save session"));
  const json args{
      {"uris", {"https://a.test/f"}}, {"options", json::object()}, {"requestId", "req-3"}};
  EXPECT_EQ(err("aria2_add_uri", args)["Rpc"]["message"], "Failed to save session");
  // Leaving the row open is what allows a retry; marking it submitted here would hide that the
  // session was not saved.
  EXPECT_EQ(row("req-3")->state, "confirming");
  EXPECT_EQ(task_changes(), 0u);

  // The engine now has the task; the next confirmation finds it.
  engine_.on("aria2.saveSession", ScriptedReply::result("OK"));
  // The scripted engine does not remember adds, so the task created by the first attempt has to be
  // listed by hand.
  engine_.on("aria2.tellActive",
             ScriptedReply::result(json::array({engine_task("00000000000000f3", "active")})));
  EXPECT_EQ(ok("aria2_add_uri", args), "00000000000000f3");
  // Still the one add of the first attempt: the retry found the task and did not create another.
  EXPECT_EQ(engine_.requests_for("aria2.addUri").size(), 1u);
  EXPECT_EQ(row("req-3")->state, "submitted");
}

TEST_F(SubmissionTest, ARequestIdNeedsTheDatabase) {
  // A request id can be decided only from its row, so a closed database is an error here and not a
  // reason to add the download anyway.
  run(database::close_database_state(*db_));
  EXPECT_EQ(err("aria2_add_uri",
                {{"uris", {"https://a.test/f"}}, {"options", json::object()}, {"requestId", "r"}}),
            (json{{"Database", "Database is unavailable"}}));
  // Without one, a closed database only skips the credentials.
  ok("aria2_add_uri", {{"uris", {"https://a.test/f"}}, {"options", json::object()}});
}

TEST_F(SubmissionTest, CancellingEndsOnlyAnOpenRequest) {
  // The rows cover a confirming request with a stored cookie, a submitted one and a pending one.
  // The loop below adds an id that has no row.
  testing::plant_submission(*runtime_, *db_, "c1", "00000000000000a1", "confirming",
                            R"({"cookie":"secret"})");
  testing::plant_submission(*runtime_, *db_, "c2", "00000000000000a2", "submitted");
  testing::plant_submission(*runtime_, *db_, "c3", "00000000000000a3");
  for (const char* id : {"c1", "c2", "c3", "unknown"}) {
    // The reply is null in all four cases, so the caller cannot tell from it whether anything was
    // cancelled; the rows below show the difference.
    EXPECT_EQ(ok("cancel_download_request", {{"id", id}}), nullptr);
  }
  EXPECT_EQ(row("c1")->state, "cancelled");
  EXPECT_FALSE(row("c1")->request.has_value());
  // A submitted request already has its task, so cancelling comes too late and must not change the
  // state.
  EXPECT_EQ(row("c2")->state, "submitted");
  EXPECT_EQ(row("c3")->state, "cancelled");
  // Cancelling an unknown id does not create a row for it.
  EXPECT_FALSE(row("unknown").has_value());

  // A later confirmation of a cancelled request fails.
  EXPECT_EQ(err("aria2_add_uri",
                {{"uris", {"https://a.test/f"}}, {"options", json::object()}, {"requestId", "c1"}}),
            (json{{"Conflict", "Download request was cancelled"}}));

  // A missing argument is answered with a plain string, whereas errors from the command itself are
  // objects keyed by their kind.
  EXPECT_TRUE(err("cancel_download_request", json::object()).is_string());
  run(database::close_database_state(*db_));
  EXPECT_EQ(err("cancel_download_request", {{"id", "c3"}}),
            (json{{"Database", "Database is unavailable"}}));
}

TEST_F(SubmissionTest, ACancellationHoldingTheGateWinsOverAWaitingConfirmation) {
  testing::plant_submission(*runtime_, *db_, "race", "00000000000000b1", "confirming", "{}");
  // The confirmation passes its first check and waits for the gate.
  auto held = gate_->mutex.blocking_lock();
  // The promise is shared with the callback, which may run on another thread after the dispatcher
  // call has returned.
  auto promise = std::make_shared<std::promise<commands::Reply>>();
  auto confirmed = promise->get_future();
  commands::invoke_dispatcher(
      *app_, table_,
      commands::Invoke{
          "aria2_add_uri",
          json{{"uris", {"https://a.test/f"}}, {"options", json::object()}, {"requestId", "race"}},
          [promise](commands::Reply r) { promise->set_value(std::move(r)); }});
  // Give it time to pass its first check and queue for the gate; the outcome
  // is the same if it has not, only the path differs.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The mark is written while the gate is held, so the confirmation cannot get in between it and
  // the release below.
  auto cancelled = run(database::with_database(
      *db_, [](database::Connection& c) { return mark_submission_cancelled(c, "race"); }));
  ASSERT_TRUE(cancelled.has_value());
  // Has to come before the wait for the reply, because the confirmation cannot finish while this
  // thread holds the gate.
  held.unlock();
  const auto reply = confirmed.get();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), (json{{"Conflict", "Download request was cancelled"}}));
  // The confirmation must look at the row again once it has the gate. Relying on its first check,
  // it would add a task for a request that is already cancelled.
  EXPECT_TRUE(engine_.requests_for("aria2.addUri").empty());
  EXPECT_EQ(row("race")->state, "cancelled");
}

}  // namespace
}  // namespace kestrune::downloads
