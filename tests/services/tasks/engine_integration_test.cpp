// The task service against a real aria2c behind vantoro, with downloads from
// the local test server (throttled where a task must stay active) and, for
// magnet links, a seeding aria2c found through a tracker on the test server.
// Loopback only; every child process is stopped by its pid.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "database/history.h"
#include "database/selection.h"
#include "services/downloads/add_torrent.h"
#include "services/tasks/lists.h"
#include "services/tasks/snapshot.h"
#include "services/tasks/task_fixture.h"
#include "services/tasks/task_service.h"
#include "support/child_guard.h"
#include "support/command_calls.h"
#include "support/engine_fixture.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "vantoro/torrent_maker.h"

// Runs the task service against a live engine process and compares its lists, statistics, options
// and file selection with what the engine does. The fixture starts the engine, builds the service
// state from its port and secret, opens the database and sets magnet links to prompt; tests then
// add downloads from a local server. The engine works at its own pace, so tests wait for a status
// before relying on it. Hidden marks, start marks and selection rows are kept by the service, not
// the engine, so several tests look at both sides.
extern char** environ;

namespace kestrune::tasks {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BDict;
using testing::EngineFixture;
using testing::HttpReply;
using testing::HttpRequestRecord;
using testing::HttpServer;

using testing::eventually;

// The last `lines` notices, warnings and errors of the engine's log, for a
// failure's message (the RPC traffic of the wait would fill any plain tail).
std::string log_tail(const std::filesystem::path& path, std::size_t lines) {
  // A log that cannot be opened gives no lines, and the result is an empty string.
  std::ifstream in(path);
  std::deque<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" [ERROR] ") == std::string::npos && line.find(" [WARN] ") == std::string::npos &&
        line.find(" [NOTICE] ") == std::string::npos)
      continue;
    kept.push_back(std::move(line));
    // Drops the oldest line once there are too many, so memory stays bounded by the requested
    // count however long the log is.
    if (kept.size() > lines) kept.pop_front();
  }
  std::string out;
  for (const auto& line : kept) out += line + "\n";
  return out;
}

// A BitTorrent tracker (BEP 3, compact peers) answering with every peer that announced.
void serve_tracker(HttpServer& server, std::mutex& mutex, std::set<std::uint16_t>& ports) {
  // A reply lists the peers that have announced so far, including the one asking. The first to
  // arrive finds no one else, so the one-second interval makes it ask again soon and learn of the
  // later one.
  server.handle("/announce", [&](const HttpRequestRecord& r) {
    const auto at = r.target.find("port=");
    std::string peers;
    {
      std::lock_guard lock(mutex);
      if (at != std::string::npos) {
        // Parsing starts after the five characters of "port=" and stops at the first non-digit,
        // such as the next ampersand. The set keeps a port once, however often its peer announces.
        ports.insert(static_cast<std::uint16_t>(std::stoi(r.target.substr(at + 5))));
      }
      for (auto port : ports) {
        // A compact peer is four address bytes and two port bytes. The length is given because the
        // address contains zero bytes, which would otherwise end the string early.
        peers += std::string("\x7f\x00\x00\x01", 4);
        // The port goes high byte first: 6881 is 0x1AE1 and is sent as 1A, E1.
        peers += static_cast<char>(port >> 8);
        peers += static_cast<char>(port & 0xff);
      }
    }
    return HttpReply{200,
                     {{"Content-Type", "text/plain"}},
                     testing::bencode(BDict{{"interval", 1}, {"peers", peers}})};
  });
}

class RealEngineTest : public testing::AppTest {
 protected:
  RealEngineTest() : engine_(tmp_.path() / "engine") {
    engine_.start();
    state_ = new_task_service_state(engine_.rpc_port(), engine_.secret());
    // The app and the test hold the same state object, so a mark set directly through state() is
    // seen by the commands.
    app_->manage(state_);
    db_ = &app_->emplace<database::DatabaseState>(*runtime_);
    commands::register_all_commands(table_);
    auto opened = run(database::open_database_state(*app_));
    // ASSERT macros return from the function, which a constructor does not allow. Throwing fails
    // the test before its body runs without a database.
    if (!opened) throw std::runtime_error(opened.error().to_string());
    auto store = config::open_store(*app_, config::kConfigStore);
    (*store)->set("preferences", json{{"magnetFileSelectionPolicy", "prompt"}});
  }

  TaskServiceState& state() { return *state_; }

  testing::CommandReply call(const std::string& name, json args = json::object()) {
    return testing::call_command(*app_, table_, name, std::move(args));
  }
  json ok(const std::string& name, json args = json::object()) {
    // The arguments are moved into the call, so their text for the failure message is taken
    // beforehand.
    const std::string shown = args.dump();
    auto reply = call(name, std::move(args));
    EXPECT_TRUE(reply.has_value()) << name << " " << shown << ": " << reply.error().dump();
    // On an error the failure is recorded and a null json returned, so the test continues to its
    // next check.
    return reply ? *reply : json();
  }

  std::string add(const std::string& url, json options = json::object()) {
    auto gid =
        run(downloads::add_torrent(state(), downloads::UriSource{{url}}, std::move(options)));
    // Throws because the function must return a gid: nothing after a failed add would make sense.
    if (!gid) throw std::runtime_error(gid.error().to_string());
    return *gid;
  }
  std::string status_of(const std::string& gid) {
    auto task = run(tell_status(state(), gid));
    // A failed request gives "?", which equals no real status, so a waiting loop simply tries
    // again.
    return task ? task->status : "?";
  }
  static std::set<std::string> gids(const json& list) {
    // Returned as a set, so list order does not matter in the comparisons.
    std::set<std::string> out;
    for (const auto& t : list) out.insert(t["gid"].get<std::string>());
    return out;
  }

  EngineFixture engine_;
  HttpServer server_;
  std::shared_ptr<TaskServiceState> state_;
  database::DatabaseState* db_ = nullptr;
  commands::CommandTable table_;
};

TEST_F(RealEngineTest, ListsOfEachTypeAndTheStatisticsLeaveHiddenTasksOut) {
  const std::string body(4 * 1024 * 1024, 'k');
  // Both large files are throttled, so their tasks are still active when the lists are read.
  server_.serve_slow("/slow-a.bin", body, 16 * 1024);
  server_.serve_slow("/slow-b.bin", body, 16 * 1024);
  server_.serve_bytes("/small.bin", std::string(2048, 's'));
  server_.serve_status("/missing.bin", 404);

  const std::string active = add(server_.url("/slow-a.bin"));
  const std::string probe = add(server_.url("/slow-b.bin"));
  // The query string keeps this address apart from the one that is to complete.
  const std::string paused = add(server_.url("/small.bin") + "?p", {{"pause", "true"}});
  const std::string done = add(server_.url("/small.bin"));
  // With a single try the 404 becomes an error at once, without retries.
  const std::string failed = add(server_.url("/missing.bin"), {{"max-tries", "1"}});
  ASSERT_TRUE(eventually([&] {
    return status_of(done) == "complete" && status_of(failed) == "error" &&
           status_of(active) == "active" && status_of(probe) == "active";
  }));
  // Hides one running and one stopped task, so that lists of both kinds have something to leave
  // out.
  run(set_hidden_task(state().policy, probe, true));
  run(set_hidden_task(state().policy, failed, true));

  EXPECT_EQ(gids(ok("aria2_fetch_task_list", {{"type", "all"}})),
            (std::set<std::string>{active, paused, done}));
  // This type includes the paused task next to the running one, while the active-task command
  // further down returns the running one alone.
  EXPECT_EQ(gids(ok("aria2_fetch_task_list", {{"type", "active"}})),
            (std::set<std::string>{active, paused}));
  EXPECT_EQ(gids(ok("aria2_fetch_task_list", {{"type", "waiting"}})),
            std::set<std::string>{paused});
  EXPECT_EQ(gids(ok("aria2_fetch_task_list", {{"type", "stopped"}})), std::set<std::string>{done});
  EXPECT_EQ(gids(ok("aria2_fetch_active_task_list")), std::set<std::string>{active});
  // Hiding affects lists only: a task asked for by its gid is still returned.
  EXPECT_EQ(ok("aria2_fetch_task_item", {{"gid", probe}})["gid"], probe);

  // The engine counts two active tasks; the user sees one.
  auto stat = ok("aria2_get_global_stat");
  EXPECT_EQ(stat["numActive"], "1");
  EXPECT_EQ(stat["numWaiting"], "1");
  // Both stopped tasks are counted, the hidden one included; the hidden mark lowers the active
  // count, from 2 to 1.
  EXPECT_EQ(stat["numStopped"], "2");
  run(set_hidden_task(state().policy, probe, false));
  // The mark is applied when the figures are read, so clearing it brings the second active task
  // back at once.
  EXPECT_EQ(ok("aria2_get_global_stat")["numActive"], "2");
}

TEST_F(RealEngineTest, MulticallCarriesTheTokenInEverySubCall) {
  server_.serve_slow("/slow.bin", std::string(1 << 20, 'x'), 8 * 1024);
  const std::string a = add(server_.url("/slow.bin"), {{"pause", "true"}});
  const std::string b = add(server_.url("/slow.bin") + "?b", {{"pause", "true"}});
  ASSERT_FALSE(engine_.secret().empty());
  // Method names are given without the aria2 prefix. Results come back in call order, so items 0
  // and 1 belong to a and b.
  auto results = run(multicall(state(), {{"tellStatus", json::array({a, json::array({"gid"})})},
                                         {"tellStatus", json::array({b, json::array({"gid"})})},
                                         {"getVersion", json::array()}}));
  ASSERT_TRUE(results.has_value()) << results.error().to_string();
  ASSERT_EQ(results->items.size(), 3u);
  EXPECT_EQ(results->items[0].value, json({{"gid", a}}));
  EXPECT_EQ(results->items[1].value, json({{"gid", b}}));
  // The list of names runs parallel to the results, one for each call, so that a fault can be
  // matched to its task.
  EXPECT_TRUE(task_rpc_error("inspect", {a, b, "v"}, *results).has_value());

  auto with_fault = run(multicall(
      state(), {{"unpause", json::array({a})}, {"unpause", json::array({"00000000000000ff"})}}));
  // The batch itself succeeds although its second call fails; the fault sits in that item and
  // comes out through task_rpc_error.
  ASSERT_TRUE(with_fault.has_value());
  auto fault = task_rpc_error("resume", {a, "00000000000000ff"}, *with_fault);
  ASSERT_FALSE(fault.has_value());
  // The message names the second gid, found by the position of the fault.
  EXPECT_TRUE(fault.error().text().starts_with("Failed to resume task 00000000000000ff: "))
      << fault.error().text();
}

TEST_F(RealEngineTest, StoppedTasksArePagedAcrossThe256BoundaryAndPurged) {
  server_.serve_status("/gone.bin", 404);
  // Two more than 256. With one task hidden, 257 visible tasks remain, still enough to cross the
  // page boundary.
  constexpr int kTasks = 258;
  std::vector<EngineCall> adds;
  for (int i = 0; i < kTasks; ++i) {
    // A request lost on a loaded machine would hold its task for aria2c's
    // default minute; here it fails within seconds like the others.
    adds.push_back(
        {"addUri",
         json::array({json::array({server_.url("/gone.bin") + "?" + std::to_string(i)}),
                      {{"max-tries", "1"}, {"connect-timeout", "5"}, {"timeout", "5"}}})});
  }
  auto added = run(multicall(state(), std::move(adds)));
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  ASSERT_EQ(added->items.size(), static_cast<std::size_t>(kTasks));
  const std::string hidden = added->items[7].value.get<std::string>();
  std::string last_seen;
  const bool all_stopped = eventually(
      [&] {
        auto stat = run(get_global_stat(state()));
        // A failed query counts as not finished yet, and its text is kept for the message if the
        // wait runs out.
        if (!stat) {
          last_seen = stat.error().to_string();
          return false;
        }
        last_seen = "active " + stat->num_active + ", waiting " + stat->num_waiting + ", stopped " +
                    stat->num_stopped;
        // The engine gives its counts as strings, so the comparison is between texts.
        return stat->num_stopped == std::to_string(kTasks);
      },
      60s);
  ASSERT_TRUE(all_stopped) << "last statistics: " << last_seen << "\nunfinished: "
                           << engine_.call("aria2.tellActive",
                                           json::array({json::array({"gid", "status"})}))
                           << "\n"
                           << engine_.call("aria2.tellWaiting",
                                           json::array({0, 10, json::array({"gid"})}))
                           << "\nengine log:\n"
                           << log_tail(engine_.log_path(), 40);
  run(set_hidden_task(state().policy, hidden, true));

  auto stopped = run(tell_stopped_visible(state()));
  ASSERT_TRUE(stopped.has_value()) << stopped.error().to_string();
  // The hidden task is left out: 258 - 1 = 257.
  EXPECT_EQ(stopped->size(), static_cast<std::size_t>(kTasks - 1));
  std::set<std::string> distinct;
  for (const auto& t : *stopped) distinct.insert(t.gid);
  // Comparing distinct gids as well shows that no task came twice where two pages meet. A repeat
  // and a loss together would leave the size unchanged.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kTasks - 1));
  EXPECT_FALSE(distinct.contains(hidden));

  // The purge clears the history and the engine's results.
  database::HistoryRecord record;
  record.gid = hidden;
  record.name = "gone.bin";
  record.status = "error";
  // Puts a row into the history first, so that the empty list after the purge proves something.
  ASSERT_TRUE(run(database::upsert_history_record(*db_, record)).has_value());
  EXPECT_EQ(ok("aria2_purge_task_records"), nullptr);
  EXPECT_TRUE(run(database::list_history_records(*db_, std::nullopt)).value().empty());
  // The range of 1000 is well above the 258 tasks added, so one request would show whatever the
  // purge had left.
  auto after = run(tell_stopped(state(), 0, 1000));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
}

TEST_F(RealEngineTest, AChosenGidIsUsedAndADuplicateIsRefusedWithoutItsMark) {
  server_.serve_slow("/slow.bin", std::string(1 << 20, 'x'), 8 * 1024);
  const std::string gid = "0123456789abcdef";
  EXPECT_EQ(add(server_.url("/slow.bin"), {{"gid", gid}}), gid);
  // A successful add leaves the gid marked as pending its start.
  EXPECT_TRUE(run(is_start_pending(state().policy, gid)));

  auto again = run(downloads::add_torrent(state(), downloads::UriSource{{server_.url("/slow.bin")}},
                                          {{"gid", gid}}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), AppError::Kind::Rpc) << again.error().to_string();
  // Both adds use one gid, so they share one mark. The refused add clears it, although the first
  // task is still in the engine.
  EXPECT_FALSE(run(is_start_pending(state().policy, gid)));

  // A generated gid is what the engine reports.
  const std::string generated = add(server_.url("/slow.bin") + "?g");
  // A gid is 16 hexadecimal digits; the engine must know the task under the one the service
  // generated.
  EXPECT_EQ(generated.size(), 16u);
  EXPECT_EQ(ok("aria2_fetch_task_item", {{"gid", generated}})["gid"], generated);
}

TEST_F(RealEngineTest, OptionsAreReadAndChanged) {
  server_.serve_slow("/slow.bin", std::string(1 << 20, 'x'), 8 * 1024);
  const std::string gid = add(server_.url("/slow.bin"));
  EXPECT_EQ(ok("aria2_get_option", {{"gid", gid}})["max-download-limit"], "0");
  EXPECT_EQ(ok("aria2_change_option", {{"gid", gid}, {"options", {{"max-download-limit", "10K"}}}}),
            "OK");
  // The engine expands the suffix: 10K is 10 * 1024 = 10240.
  EXPECT_EQ(ok("aria2_get_option", {{"gid", gid}})["max-download-limit"], "10240");

  // The adapter reports no session status; the change itself stands.
  EXPECT_EQ(ok("aria2_change_global_option", {{"options", {{"max-overall-upload-limit", "1M"}}}}),
            "OK");
  EXPECT_EQ(ok("aria2_change_global_option", {{"options", {{"bt-external-ip", "127.0.0.1"}}}}),
            "OK");
  EXPECT_EQ(ok("aria2_save_session"), "OK");
  EXPECT_EQ(ok("aria2_get_version")["product"], "Vantoro");
  EXPECT_EQ(ok("aria2_force_remove", {{"gid", gid}}), gid);
  // The forced removal returns before the task has stopped, and its result can be dropped only
  // after that.
  ASSERT_TRUE(eventually([&] { return status_of(gid) == "removed"; }));
  EXPECT_EQ(ok("aria2_remove_download_result", {{"gid", gid}}), "OK");
}

TEST_F(RealEngineTest, ABitTorrentTaskHasPeersTrackersAndIsRecheckedOnRequest) {
  const std::string content = testing::pattern_bytes(40000, 7);
  const auto torrent =
      testing::make_torrent("single.bin", {{{}, content}}, "http://127.0.0.1:9/announce");
  const auto seed_dir = tmp_.path() / "seed";
  // The complete content is put in place beforehand, so the integrity check finds all the data and
  // no peer is needed.
  testing::write_file(seed_dir / "single.bin", content);
  auto gid = run(downloads::add_torrent(state(),
                                        downloads::TorrentSource{testing::base64(torrent.metainfo)},
                                        {{"dir", seed_dir.string()}, {"check-integrity", "true"}}));
  ASSERT_TRUE(gid.has_value()) << gid.error().to_string();

  json item;
  ASSERT_TRUE(eventually([&] {
    // Kept outside the lambda, so the checks after the wait use the reply that met the condition.
    item = ok("aria2_fetch_task_item_with_peers", {{"gid", *gid}});
    // Status and length are awaited together, as the task can be active while its pieces are still
    // being checked. The defaults cover a reply that lacks a member.
    return item.value("status", "") == "active" && item.value("completedLength", "") == "40000";
  }));
  EXPECT_TRUE(item["bittorrent"].is_object());
  // Without peers the member is an empty array, not absent.
  EXPECT_EQ(item["peers"], json::array());

  auto trackers = ok("aria2_get_bt_trackers", {{"gid", *gid}});
  ASSERT_EQ(trackers.size(), 1u);
  // The announce address from the torrent file is expected back unchanged.
  EXPECT_EQ(trackers[0]["url"], "http://127.0.0.1:9/announce");

  auto inspected = ok("aria2_inspect_torrent", {{"torrent", testing::base64(torrent.metainfo)}});
  EXPECT_EQ(inspected["infoHashV1"], torrent.info_hash);
  // The length is reported as a string, like the engine's own figures.
  EXPECT_EQ(inspected["totalLength"], "40000");

  // The engine checks the torrent's pieces again on request.
  auto recheck = call("aria2_force_bt_recheck", {{"gid", *gid}});
  ASSERT_TRUE(recheck.has_value()) << recheck.error().dump();
  EXPECT_EQ(*recheck, "OK");
  ASSERT_TRUE(eventually([&] {
    item = ok("aria2_fetch_task_item_with_peers", {{"gid", *gid}});
    return item.value("status", "") == "active" && item.value("completedLength", "") == "40000";
  }));

  // Files found missing ask for a recheck before the task is resumed; once
  // the engine took it, the mark goes.
  ASSERT_TRUE(run(force_pause(state(), *gid)).has_value());
  ASSERT_TRUE(eventually([&] { return status_of(*gid) == "paused"; }));
  {
    // The inner block releases the lock before unpause runs, as that call itself updates this
    // entry.
    std::lock_guard lock(state().file_monitor->mutex);
    auto& entry = state().file_monitor->monitor.entries[*gid];
    // Set by hand while the files are really there, so the recheck that unpause asks for succeeds
    // and the task becomes active again.
    entry.state = TaskFileState::Missing;
    entry.needs_recheck = true;
  }
  auto resumed = run(unpause(state(), *gid));
  ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
  EXPECT_EQ(*resumed, *gid);
  EXPECT_TRUE(eventually([&] { return status_of(*gid) == "active"; }));
  std::lock_guard lock(state().file_monitor->mutex);
  // Uses at(), which throws if the entry is gone; the brackets used above would add a fresh one
  // whose mark might look cleared.
  EXPECT_FALSE(state().file_monitor->monitor.entries.at(*gid).needs_recheck);
}

TEST_F(RealEngineTest, APausedMagnetFollowUpIsPendingUntilItsFilesAreSelected) {
  HttpServer tracker;
  std::mutex mutex;
  std::set<std::uint16_t> peers;
  serve_tracker(tracker, mutex, peers);
  // The two files differ in size and pattern, so one cannot pass for the other in the final
  // comparison.
  const std::string first = testing::pattern_bytes(100000, 31);
  const std::string second = testing::pattern_bytes(50000, 32);
  const auto torrent = testing::make_torrent(
      "pair", {{{"first.bin"}, first}, {{"second.bin"}, second}}, tracker.url("/announce"));
  const auto seed_dir = tmp_.path() / "seed";
  testing::write_file(seed_dir / "pair" / "first.bin", first);
  testing::write_file(seed_dir / "pair" / "second.bin", second);
  testing::write_file(tmp_.path() / "pair.torrent", torrent.metainfo);
  // A ratio of 0 keeps the seeder serving however much it has uploaded. DHT, local discovery and
  // peer exchange are off, so the two sides meet through the tracker alone. The process option
  // ends the seeder when the test process is gone.
  testing::ChildGuard seeder({"aria2c", "--dir=" + seed_dir.string(), "--check-integrity=true",
                              "--seed-ratio=0", "--enable-dht=false", "--bt-enable-lpd=false",
                              "--enable-peer-exchange=false",
                              "--listen-port=" + std::to_string(testing::free_tcp_port()),
                              "--quiet=true", "--stop-with-process=" + std::to_string(::getpid()),
                              (tmp_.path() / "pair.torrent").string()});
  ASSERT_GT(seeder.pid(), 0);

  const std::string magnet =
      "magnet:?xt=urn:btih:" + torrent.info_hash + "&tr=" + tracker.url("/announce");
  // pause-metadata holds the follow-up download once the metadata has arrived, leaving time to
  // choose files. seed-time 0 ends the task after the download instead of seeding, so it can reach
  // complete.
  const std::string metadata = add(magnet, {{"pause-metadata", "true"}, {"seed-time", "0"}});

  json follow_up;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& t : ok("aria2_fetch_task_list", {{"type", "waiting"}})) {
          // The follow-up is a new task with its own gid; its following member names the metadata
          // task it came from.
          if (t.value("following", "") == metadata) follow_up = t;
        }
        // Still a null json until a match is found, which keeps the wait going.
        return follow_up.is_object();
      },
      60s))
      << tracker.request_count("/announce") << " announces";
  const std::string gid = follow_up["gid"];
  EXPECT_EQ(follow_up["status"], "paused");
  EXPECT_EQ(follow_up["bittorrent"]["fileSelectionState"], "awaiting");
  EXPECT_EQ(follow_up["selectionPrompt"], true);
  auto rows = run(database::load_bt_selections(*db_)).value();
  ASSERT_TRUE(rows.contains(gid));
  // The policy comes from the preference set by the fixture and is stored with the pending row.
  EXPECT_EQ(rows.at(gid).policy, database::MagnetSelectionPolicy::Prompt);

  // File indices start at 1, so 2 is second.bin.
  EXPECT_EQ(ok("aria2_select_bt_files", {{"gid", gid}, {"indices", {2}}}), nullptr);
  // Making the choice deletes the pending row, which is why the list stops prompting for this
  // task.
  EXPECT_FALSE(run(database::load_bt_selections(*db_)).value().contains(gid));
  auto events = shell_->events_named("tasks:changed");
  ASSERT_FALSE(events.empty());
  // Checks the last event, because earlier changes may have sent the same event before the
  // selection.
  EXPECT_EQ(events.back().payload, (json{{"gid", gid}}));
  // Selecting also resumes the paused task; it completes with the chosen file.
  ASSERT_TRUE(eventually([&] { return status_of(gid) == "complete"; }, 60s));
  EXPECT_EQ(testing::read_file(engine_.download_dir() / "pair" / "second.bin"), second);
  // Once complete, the task's row stays gone and the list no longer prompts.
  auto stopped = ok("aria2_fetch_task_list", {{"type", "stopped"}});
  for (const auto& t : stopped) EXPECT_EQ(t["selectionPrompt"], false);
}

}  // namespace
}  // namespace kestrune::tasks
