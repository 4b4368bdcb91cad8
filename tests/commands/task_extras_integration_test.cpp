// Renaming a completed download's file and finishing P2P sharing against a
// real aria2c behind vantoro, with downloads from the local test server, a
// torrent generated here whose data is already in place, and a real
// history.db. Loopback only; the engine is stopped by its pid.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "app/app.h"
#include "commands/dispatcher.h"
#include "database/history.h"
#include "database/history_db.h"
#include "database/rename.h"
#include "services/config/store.h"
#include "services/downloads/add_torrent.h"
#include "services/events/listener.h"
#include "services/tasks/file_states.h"
#include "services/tasks/snapshot.h"
#include "services/tasks/task_fixture.h"
#include "services/tasks/task_service.h"
#include "support/captured_log.h"
#include "support/engine_fixture.h"
#include "support/eventually.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/recording_shell.h"
#include "vantoro/torrent_maker.h"

namespace kestrune::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::EngineFixture;
using testing::HttpServer;

using testing::eventually;

// Runs the rename and finish-sharing commands through the dispatcher and checks their effects in
// four places: the engine, the disk, the history database and the shell's recorded events. The
// base fixture starts aria2c, builds the task state from its port and secret, registers the
// commands and opens the database, in that order. Tests then add a download, wait by polling until
// the engine reports the wanted status, store a history row by hand where one is needed, and
// invoke a command. The sharing tests derive from the same fixture and seed torrents whose data
// was written beforehand.
class TaskExtrasEngineTest : public testing::AppTest {
 protected:
  explicit TaskExtrasEngineTest(testing::EngineFixtureOptions options = {})
      : engine_(tmp_.path() / "engine", std::move(options)) {
    // The engine is running before the task state is built, because the state takes its port and
    // secret from it.
    engine_.start();
    state_ = tasks::new_task_service_state(engine_.rpc_port(), engine_.secret());
    app_->manage(state_);
    db_ = &app_->emplace<database::DatabaseState>(*runtime_);
    register_all_commands(table_);
    // The commands look the database up through the app, so it is opened before a test body runs.
    // A constructor cannot use the ASSERT macros, so a failed opening throws and the test fails
    // there.
    auto opened = run(database::open_database_state(*app_));
    if (!opened) throw std::runtime_error(opened.error().to_string());
  }

  tasks::TaskServiceState& state() { return *state_; }

  // Turns the dispatcher's callback into a blocking call: the callback fulfils the promise and the
  // future waits for it. There is no time limit, so a command that never replies blocks the test.
  Reply call(const std::string& name, json args) {
    // The promise is shared because std::promise cannot be copied, while the callback needs to
    // keep it alive for as long as it may be called.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    invoke_dispatcher(*app_, table_, Invoke{name, std::move(args), [promise](Reply r) {
                                              promise->set_value(std::move(r));
                                            }});
    return future.get();
  }
  json ok(const std::string& name, json args) {
    // The arguments are moved into the call below, so their text is taken first for the failure
    // message.
    const std::string shown = args.dump();
    auto reply = call(name, std::move(args));
    // The streamed part runs only when the expectation fails, so error() is not read from a
    // successful reply.
    EXPECT_TRUE(reply.has_value()) << name << " " << shown << ": " << reply.error().dump();
    return reply ? reply->to_json() : json();
  }
  // The mirror of ok(): an unexpected success fails the test and yields a null JSON value, which
  // then also differs from the error the caller compares with.
  json err(const std::string& name, json args) {
    auto reply = call(name, std::move(args));
    EXPECT_FALSE(reply.has_value()) << name << " succeeded: " << reply->dump();
    return reply ? json() : reply.error();
  }

  // Adds through the service rather than a command and throws on failure, so a caller never goes
  // on with an empty gid.
  std::string add(const std::string& url, json options = json::object()) {
    auto gid =
        run(downloads::add_torrent(state(), downloads::UriSource{{url}}, std::move(options)));
    if (!gid) throw std::runtime_error(gid.error().to_string());
    return *gid;
  }
  // A failed query gives "?", which equals no status the tests wait for, so a polling caller
  // simply tries again.
  std::string status_of(const std::string& gid) {
    auto task = run(tasks::tell_status(state(), gid));
    return task ? task->status : "?";
  }
  // Whether the engine still lists the gid (stopped tasks included).
  bool engine_has(const std::string& gid) {
    auto snapshot = run(tasks::fetch_task_snapshot(state(), true));
    // A failed fetch throws instead of returning false; otherwise an unreachable engine would look
    // like a task that has left it.
    if (!snapshot) throw std::runtime_error(snapshot.error().to_string());
    for (const auto& task : *snapshot) {
      if (task.gid == gid) return true;
    }
    return false;
  }

  // An empty optional means there is no row for the gid. A failed query makes value() throw, so
  // the two cannot be confused.
  std::optional<database::HistoryRecord> history(const std::string& gid) {
    return run(database::get_history_record(*db_, gid)).value();
  }
  // Writes the row directly, so a test can pair any gid with any file list or status. The ASSERT
  // inside leaves only this helper, not the calling test.
  void store_history(const std::string& gid, const std::string& name, const json& files,
                     const std::string& status = "complete") {
    database::HistoryRecord record;
    record.gid = gid;
    record.name = name;
    record.status = status;
    record.dir = engine_.download_dir().string();
    record.meta = json{{"files", files}}.dump();
    ASSERT_TRUE(run(database::upsert_history_record(*db_, record)).has_value());
  }
  // Counts the stored file renames. Zero after a command means no rename entry was left behind,
  // whether the rename went through or was refused.
  std::size_t journal_rows() {
    auto rows = run(database::with_database(
        *db_, [](database::Connection& c) { return database::load_file_renames(c); }));
    return rows.value().size();
  }
  // The payload must equal the one-key object exactly; an event for another gid or with extra keys
  // adds nothing.
  std::size_t task_changes(const std::string& gid) {
    std::size_t n = 0;
    for (const auto& e : shell_->events_named("tasks:changed"))
      n += e.payload == json{{"gid", gid}};
    return n;
  }

  // A finished single-file download from the test server with its history row.
  std::string completed_download(const std::string& file, const std::string& body) {
    // The body is served before the download is added, since the engine may ask for it at once.
    server_.serve_bytes("/" + file, body);
    const std::string gid = add(server_.url("/" + file));
    EXPECT_TRUE(eventually([&] { return status_of(gid) == "complete"; }));
    // The row is written once the engine reports completion. Index, length and selected are
    // strings, the form in which aria2 reports them over RPC.
    store_history(gid, file,
                  json::array({{{"path", (engine_.download_dir() / file).string()},
                                {"index", "1"},
                                {"length", std::to_string(body.size())},
                                {"selected", "true"}}}));
    return gid;
  }

  // Members are destroyed in reverse order, so the HTTP server goes before the engine. The
  // database pointer does not own its object; the app does.
  EngineFixture engine_;
  HttpServer server_;
  std::shared_ptr<tasks::TaskServiceState> state_;
  database::DatabaseState* db_ = nullptr;
  CommandTable table_;
};

TEST_F(TaskExtrasEngineTest, RenamesACompletedSingleFileDownloadOnDiskAndInTheHistory) {
  const std::string gid = completed_download("report.txt", "quarterly numbers");
  const fs::path old_path = engine_.download_dir() / "report.txt";
  const fs::path new_path = engine_.download_dir() / "report (final).txt";
  ASSERT_TRUE(engine_has(gid));

  // A successful rename replies with null, so the effects have to be checked separately below.
  EXPECT_EQ(ok("rename_completed_file", {{"gid", gid}, {"name", "report (final).txt"}}),
            json(nullptr));
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_EQ(testing::read_file(new_path), "quarterly numbers");
  const auto record = history(gid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "report (final).txt");
  // The path inside the stored file list has to change along with the row's name, because a later
  // rename starts from that path.
  EXPECT_EQ(json::parse(record->meta.value())["files"][0]["path"], new_path.string());
  // "quarterly numbers" has 17 characters. The rename changes the path but must keep the entry's
  // other fields.
  EXPECT_EQ(json::parse(record->meta.value())["files"][0]["length"], "17");
  EXPECT_EQ(journal_rows(), 0u);
  // The finished task left the engine, so it never points at the old name.
  EXPECT_FALSE(engine_has(gid));
  EXPECT_TRUE(tasks::is_deletion_pending(state().policy, gid));
  EXPECT_EQ(task_changes(gid), 1u);

  // Once only in the history, it can be renamed again; its current name is a no-op.
  EXPECT_EQ(ok("rename_completed_file", {{"gid", gid}, {"name", "report (final).txt"}}),
            json(nullptr));
  EXPECT_EQ(testing::read_file(new_path), "quarterly numbers");
  // The no-op rename still announced a change, so the count goes from 1 to 2.
  EXPECT_EQ(task_changes(gid), 2u);
  // The task is no longer in the engine, so this rename can succeed only if the previous one left
  // the right path in the history.
  EXPECT_EQ(ok("rename_completed_file", {{"gid", gid}, {"name", "r.txt"}}), json(nullptr));
  EXPECT_EQ(testing::read_file(engine_.download_dir() / "r.txt"), "quarterly numbers");
  EXPECT_EQ(history(gid)->name, "r.txt");
}

// The file monitor follows a renamed file: its next pass finds it under the
// new name instead of reporting the old one missing.
TEST_F(TaskExtrasEngineTest, TheFileMonitorFollowsARenamedFile) {
  const std::string gid = completed_download("notes.txt", "some notes");
  auto snapshot = run(tasks::fetch_task_snapshot(state(), true));
  ASSERT_TRUE(snapshot);
  // This first pass makes the monitor learn the gid and its old path; the later pass depends on
  // that entry.
  auto before = run(tasks::probe_file_state(state(), *runtime_, *snapshot, true));
  ASSERT_TRUE(before);
  ASSERT_EQ(before->at(gid), tasks::TaskFileState::Available);

  EXPECT_EQ(ok("rename_completed_file", {{"gid", gid}, {"name", "notes (read).txt"}}),
            json(nullptr));
  // The task left the engine; the monitor still tracks it by what it knew.
  auto after = run(tasks::probe_file_state(state(), *runtime_, {}, true));
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->contains(gid));
  EXPECT_EQ(after->at(gid), tasks::TaskFileState::Available);
  {
    // The entries are shared state guarded by this mutex. The inner block releases it as soon as
    // the paths are compared.
    std::lock_guard lock(state().file_monitor->mutex);
    EXPECT_EQ(state().file_monitor->monitor.entries.at(gid).paths,
              std::vector<std::string>{(engine_.download_dir() / "notes (read).txt").string()});
  }
}

TEST_F(TaskExtrasEngineTest, RefusedRenamesLeaveTheTaskInTheEngineAndTheFileInPlace) {
  const std::string gid = completed_download("data.bin", "payload");
  const fs::path path = engine_.download_dir() / "data.bin";
  // The occupied target holds different text, so an overwrite would show in the content check
  // after the loop.
  testing::write_file(engine_.download_dir() / "taken.bin", "someone else's");
  const auto before = history(gid);

  // In nlohmann::json, a brace list of pairs that start with a string becomes an object, so this
  // is one key, InvalidInput, with the message as its value.
  const json refused_name{
      {"InvalidInput", "Enter a filename without a path or reserved characters"}};
  struct Row {
    std::string name;
    json error;
  };
  const Row rows[] = {
      {"../escape.bin", refused_name},
      {"sub/dir.bin", refused_name},
      {"..", refused_name},
      {".", refused_name},
      {"a\\b", refused_name},
      {"trailing.", refused_name},
      {"nul\x01", refused_name},
      {"", json{{"InvalidInput", "Enter a filename"}}},
      // Checked before the engine is touched: the target is taken.
      {"taken.bin", json{{"Io", "File exists (os error 17)"}}},
  };
  // All rows use the same download, so each refusal must leave the task, file, history row and
  // rename entries exactly as they were for the next one.
  for (const auto& [name, error] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(err("rename_completed_file", {{"gid", gid}, {"name", name}}), error);
    EXPECT_TRUE(engine_has(gid));
    EXPECT_EQ(testing::read_file(path), "payload");
    EXPECT_EQ(history(gid), before);
    EXPECT_EQ(journal_rows(), 0u);
  }
  EXPECT_EQ(testing::read_file(engine_.download_dir() / "taken.bin"), "someone else's");
  EXPECT_FALSE(tasks::is_deletion_pending(state().policy, gid));
  EXPECT_EQ(task_changes(gid), 0u);

  // A file replaced by a symbolic link is not a regular file: refused, engine untouched.
  fs::rename(path, engine_.download_dir() / "moved.bin");
  fs::create_symlink(engine_.download_dir() / "moved.bin", path);
  // The extra parentheses keep the commas within the braces from splitting the macro's arguments.
  EXPECT_EQ(err("rename_completed_file", {{"gid", gid}, {"name", "other.bin"}}),
            (json{{"InvalidInput", "Only completed regular files can be renamed"}}));
  EXPECT_TRUE(engine_has(gid));
  EXPECT_TRUE(fs::is_symlink(path));
}

TEST_F(TaskExtrasEngineTest, UnfinishedTasksMissingHistoryAndOddRecordsAreRefused) {
  // The body is 2 << 20 bytes, or 2 MiB, and is served slowly, so the task is still active when
  // the rename is asked for.
  server_.serve_slow("/slow.bin", std::string(2 << 20, 's'), 16 * 1024);
  const std::string active = add(server_.url("/slow.bin"));
  ASSERT_TRUE(eventually([&] { return status_of(active) == "active"; }));
  // With a history row present, the refusal below must come from the task's status and not from a
  // missing record.
  store_history(active, "slow.bin",
                json::array({{{"path", (engine_.download_dir() / "slow.bin").string()}}}));
  EXPECT_EQ(err("rename_completed_file", {{"gid", active}, {"name", "x.bin"}}),
            (json{{"Conflict", "Finish the task before renaming its file"}}));
  // This gid is known to neither the engine nor the history, and the missing row is reported as a
  // conflict rather than as invalid input.
  EXPECT_EQ(err("rename_completed_file", {{"gid", "00000000000000aa"}, {"name", "x.bin"}}),
            (json{{"Conflict", "Download history is not ready yet"}}));

  // History-only records (the engine no longer knows them).
  const std::string dir = engine_.download_dir().string();
  // These files really exist, so the rows that name them are refused for their shape or status and
  // not for an absent file.
  testing::write_file(engine_.download_dir() / "one.bin", "1");
  testing::write_file(engine_.download_dir() / "two.bin", "2");
  fs::create_directories(engine_.download_dir() / "folder");
  store_history("00000000000000b1", "pair",
                json::array({{{"path", dir + "/one.bin"}}, {{"path", dir + "/two.bin"}}}));
  store_history("00000000000000b2", "nopath", json::array({{{"index", "1"}}}));
  store_history("00000000000000b3", "relative", json::array({{{"path", "one.bin"}}}));
  // Its file is present and regular; only the status "error" makes it ineligible.
  store_history("00000000000000b4", "failed", json::array({{{"path", dir + "/one.bin"}}}), "error");
  store_history("00000000000000b5", "folder", json::array({{{"path", dir + "/folder"}}}));
  store_history("00000000000000b6", "gone", json::array({{{"path", dir + "/gone.bin"}}}));
  const json only_regular{{"InvalidInput", "Only completed regular files can be renamed"}};
  const std::pair<std::string, json> rows[] = {
      {"00000000000000b1",
       json{{"InvalidInput", "Rename is available for completed single-file downloads"}}},
      {"00000000000000b2", json{{"InvalidInput", "The download has no file path"}}},
      {"00000000000000b3", only_regular},
      {"00000000000000b4", only_regular},
      {"00000000000000b5", only_regular},
      {"00000000000000b6", json{{"Io", "No such file or directory (os error 2)"}}},
  };
  for (const auto& [gid, error] : rows) {
    SCOPED_TRACE(gid);
    EXPECT_EQ(err("rename_completed_file", {{"gid", gid}, {"name", "new.bin"}}), error);
  }
  // No refused row may have moved a file: the source is still there and the common target name was
  // never created.
  EXPECT_TRUE(fs::exists(engine_.download_dir() / "one.bin"));
  EXPECT_FALSE(fs::exists(engine_.download_dir() / "new.bin"));
  EXPECT_EQ(journal_rows(), 0u);

  // The engine's task list is read even for a history-only record.
  engine_.stop();
  auto down = err("rename_completed_file", {{"gid", "00000000000000b1"}, {"name", "new.bin"}});
  EXPECT_TRUE(down.contains("Aria2")) << down.dump();
}

// --- finishing P2P sharing ------------------------------------------------------------

// No DHT, local peer discovery or peer exchange: the seeding tasks meet nobody.
testing::EngineFixtureOptions quiet_swarm() {
  testing::EngineFixtureOptions options;
  options.options = {{"enable-peer-exchange", "false"},
                     {"bt-enable-lpd", "false"},
                     {"enable-dht", "false"},
                     {"enable-dht6", "false"}};
  return options;
}

// Passes the quiet options to the base constructor, which starts the engine, so they apply from
// its launch.
class FinishSharingEngineTest : public TaskExtrasEngineTest {
 protected:
  FinishSharingEngineTest() : TaskExtrasEngineTest(quiet_swarm()) {}

  // A single-file torrent whose data is already in place: after its
  // integrity check the task seeds at once.
  std::string seeding_torrent(const std::string& name, unsigned seed) {
    const std::string content = testing::pattern_bytes(40000, seed);
    const auto torrent =
        testing::make_torrent(name, {{{}, content}}, "http://127.0.0.1:9/announce");
    // Each torrent gets its own directory: "shared.bin" is stored as seed-shared.bin/shared.bin.
    // The data must be there before the torrent is added, or the integrity check would find
    // nothing to seed.
    const fs::path dir = tmp_.path() / ("seed-" + name);
    testing::write_file(dir / name, content);
    auto gid = run(
        downloads::add_torrent(state(), downloads::TorrentSource{testing::base64(torrent.metainfo)},
                               {{"dir", dir.string()}, {"check-integrity", "true"}}));
    if (!gid) throw std::runtime_error(gid.error().to_string());
    // A seeding task is still "active" in aria2, so the status alone cannot tell it from a
    // download; the seeder field, a string, has to be "true" as well.
    EXPECT_TRUE(eventually([&] {
      auto task = run(tasks::tell_status(state(), *gid));
      return task && task->status == "active" && task->seeder == "true";
    }));
    return *gid;
  }
};

TEST_F(FinishSharingEngineTest, ASeedingTorrentIsRecordedAsCompleteAndLeavesTheEngineWithItsFiles) {
  const std::string gid = seeding_torrent("shared.bin", 11);
  // The birth time is stored separately beforehand, so the added_at check below shows that the
  // finished record takes its value from there.
  ASSERT_TRUE(run(database::insert_task_birth(*db_, gid, "2026-01-02T03:04:05+00:00")));
  // While it seeds, its file cannot be renamed.
  store_history(
      gid, "shared.bin",
      json::array({{{"path", (tmp_.path() / "seed-shared.bin" / "shared.bin").string()}}}));
  EXPECT_EQ(err("rename_completed_file", {{"gid", gid}, {"name", "renamed.bin"}}),
            (json{{"Conflict", "Finish the task before renaming its file"}}));
  EXPECT_EQ(ok("aria2_finish_sharing", {{"gid", gid}}), json(nullptr));

  EXPECT_FALSE(engine_has(gid));
  EXPECT_EQ(testing::read_file(tmp_.path() / "seed-shared.bin" / "shared.bin").size(), 40000u);
  const auto record = history(gid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, "complete");
  // The row stored by hand set no task type, so this value shows that finishing the sharing wrote
  // the record anew.
  EXPECT_EQ(record->task_type, "bt");
  EXPECT_EQ(record->name, "shared.bin");
  EXPECT_EQ(record->added_at, "2026-01-02T03:04:05+00:00");
  const json meta = json::parse(record->meta.value());
  ASSERT_EQ(meta.at("files").size(), 1u);
  EXPECT_EQ(meta["files"][0]["path"], (tmp_.path() / "seed-shared.bin" / "shared.bin").string());
  // Finishing by a single command emits no event at all, unlike a rename, which emits
  // tasks:changed.
  EXPECT_TRUE(shell_->events().empty());
}

// The engine reports a seeding task it removes as finished; with the event
// listener connected, finishing sharing still announces nothing and the
// history row stays a clean completion.
TEST_F(FinishSharingEngineTest, FinishingSharingAnnouncesNoSecondCompletion) {
  // Log capture starts before the listener, so its "listening" line cannot be missed.
  testing::CapturedLog log;
  auto listener = services::events::spawn_aria2_event_listener(*app_, state_);
  ASSERT_TRUE(eventually([&] { return log.count("aria2_events: websocket listening") >= 1; }));
  const std::string gid = seeding_torrent("once.bin", 14);
  // The second torrent exists only to be paused later, as a signal that earlier notifications have
  // been handled.
  const std::string marker = seeding_torrent("marker.bin", 15);
  // Each torrent announced its own start of sharing; nothing may follow the finish.
  auto lifecycle_events = [&] {
    std::size_t n = 0;
    for (const char* name :
         {"task-monitor:complete", "task-monitor:error", "task-monitor:p2p-download-complete"}) {
      for (const auto& e : shell_->events_named(name)) n += e.payload.value("gid", "") == gid;
    }
    return n;
  };
  // The starting count is taken after seeding has begun, so the comparison is about what the
  // finish adds.
  const std::size_t before = lifecycle_events();
  EXPECT_EQ(ok("aria2_finish_sharing", {{"gid", gid}}), json(nullptr));
  // The listener handles the engine's notifications in order: once the pause
  // of another task is announced, whatever the removal caused was handled.
  engine_.result("aria2.pause", {marker});
  ASSERT_TRUE(
      eventually([&] { return !shell_->events_named("aria2-event:download-pause").empty(); }));
  EXPECT_EQ(lifecycle_events(), before);
  // This covers every gid, so the marker torrent must not have produced a completion either.
  EXPECT_TRUE(shell_->events_named("task-monitor:complete").empty());
  const auto record = history(gid);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, "complete");
  const json meta = json::parse(record->meta.value());
  EXPECT_FALSE(meta.contains("errorCode")) << meta.dump();
  run(services::stop_joinable_service(std::move(listener)));
}

TEST_F(FinishSharingEngineTest, TasksThatDoNotShareAreRefusedAndNothingChanges) {
  server_.serve_slow("/plain.bin", std::string(2 << 20, 'p'), 16 * 1024);
  const std::string plain = add(server_.url("/plain.bin"));
  ASSERT_TRUE(eventually([&] { return status_of(plain) == "active"; }));
  EXPECT_EQ(err("aria2_finish_sharing", {{"gid", plain}}),
            (json{{"Aria2", "GID " + plain + " is not a P2P sharing task"}}));
  EXPECT_TRUE(engine_has(plain));
  // The refusal comes before any record is written, so the plain download gains no history row.
  EXPECT_FALSE(history(plain));

  // Without a database nothing is recorded, so the task keeps sharing.
  const std::string seeding = seeding_torrent("kept.bin", 12);
  // The database is closed only after the torrent is seeding, so the command fails at recording
  // and must not remove the task.
  run(database::close_database_state(*db_));
  EXPECT_EQ(err("aria2_finish_sharing", {{"gid", seeding}}),
            (json{{"Database", "Database is unavailable"}}));
  EXPECT_EQ(status_of(seeding), "active");
}

TEST_F(FinishSharingEngineTest, ABatchReportsEachGidAndGoesOnAfterAFailure) {
  const std::string seeding = seeding_torrent("batch.bin", 13);
  const std::string unknown = "00000000000000ee";
  testing::CapturedLog logs;
  // The unknown gid comes first, so the second one can succeed only if the batch carries on after
  // a failure.
  const json reply = ok("aria2_batch_finish_sharing", {{"gids", {unknown, seeding}}});
  EXPECT_EQ(reply["succeeded"], json::array({seeding}));
  ASSERT_EQ(reply["failed"].size(), 1u);
  EXPECT_EQ(reply["failed"][0]["gid"], unknown);
  EXPECT_TRUE(reply["failed"][0]["message"].get<std::string>().starts_with("Aria2 RPC error [1]"))
      << reply.dump();
  EXPECT_FALSE(engine_has(seeding));
  EXPECT_EQ(logs.count(log::Level::Info, "kestrune_lib::commands::aria2",
                       "aria2:batch-finish-sharing finished=1 failed=1"),
            1u);

  // An empty batch is a success with two empty lists, and it still logs its summary with zero
  // counts.
  EXPECT_EQ(ok("aria2_batch_finish_sharing", {{"gids", json::array()}}),
            (json{{"succeeded", json::array()}, {"failed", json::array()}}));
  EXPECT_EQ(logs.count(log::Level::Info, "kestrune_lib::commands::aria2",
                       "aria2:batch-finish-sharing finished=0 failed=0"),
            1u);
}

}  // namespace
}  // namespace kestrune::commands
