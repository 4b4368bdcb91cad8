// The task service's state and engine calls against the scripted engine:
// connection settings across resets, multicall tokens, the recount of the
// global statistics, paging of stopped tasks, the recheck before a resume,
// the policy side effects of force_pause/force_remove, and the extension
// methods (trackers, web seeds, peers, inspection).

#include "services/tasks/task_service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "services/tasks/task_fixture.h"

namespace kestrune::tasks {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::engine_task;
using testing::ScriptedReply;
using testing::ScriptedRequest;

// Cases script replies per method name on engine_, drive a service call to its end through run,
// then check three things: the returned value or error, the requests the engine recorded, and what
// is left in the policy sets or the file monitor. A script set with on answers until another on
// replaces it, which is how a case turns a working method into a failing one halfway. Recorded
// requests pile up over a test, so later steps count them, look at the last one or clear them
// first. Parameter checks expect no token unless the case has set a secret.
class TaskEngineCallsTest : public testing::TaskServiceTest {};

// --- state and reset ---------------------------------------------------------------

TEST_F(TaskEngineCallsTest, ASharedClientRepointedElsewhereKeepsCountingRequestIds) {
  // The service calls through the client it shares; re-pointing the client
  // (as the supervisor does after a spawn) moves the service's calls with it.
  auto client = std::make_shared<aria2::RpcClient>(engine_.port(), "");
  // The state is built over the client itself, not over a port, so the later update_rpc_client on
  // *client changes the very connection this state calls through.
  auto shared = new_task_service_state(client);
  engine_.on("aria2.getVersion", ScriptedReply::result({{"version", "1.36.0"}}));
  ASSERT_TRUE(run(get_version(*shared)).has_value());
  auto first = engine_.requests_for("aria2.getVersion");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].params, json::array());  // no secret: no token
  const std::string first_id = first[0].id.get<std::string>();

  testing::ScriptedEngine second;
  second.require_secret("s3cret");
  second.on("aria2.getVersion", ScriptedReply::result({{"version", "1.36.0"}}));
  // Port and secret change in one call, and the second engine requires the secret, so the next
  // get_version only succeeds if both arrived.
  run(aria2::update_rpc_client(*client, second.port(), "s3cret"));
  ASSERT_TRUE(run(get_version(*shared)).has_value());
  auto after = second.requests_for("aria2.getVersion");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].params, json::array({"token:s3cret"}));
  // Ids are strings of decimal digits, so they are compared as numbers; as text, a step from "9"
  // to "10" would be hard to check. Exactly one more means that re-pointing neither restarts the
  // counter nor uses up an id.
  EXPECT_EQ(std::stoull(after[0].id.get<std::string>()), std::stoull(first_id) + 1);
  // Still the single request from before the move: the old engine got no copy of the second call.
  EXPECT_EQ(engine_.requests_for("aria2.getVersion").size(), 1u);
}

// Each set gets a gid of its own, so a set that reset forgets, or one it clears by mistake, shows
// up in its own check. Media, start and deletion marks must go; the hidden mark must survive.
TEST_F(TaskEngineCallsTest, ResetEmptiesEveryPolicySetButTheHiddenOne) {
  auto& policy = state().policy;
  run(set_hidden_task(policy, "h", true));
  run(set_media_task(policy, "m", true));
  run(policy_insert_gid(policy, "s"));
  mark_deletion_pending(policy, "d");
  // Read after the marks are set, so that the check for exactly one step up measures the reset
  // alone.
  const auto before = state().generation.load();

  run(reset_task_service(state()));

  EXPECT_EQ(state().generation.load(), before + 1);
  EXPECT_TRUE(run(is_hidden_task(policy, "h")));
  EXPECT_FALSE(run(is_media_task(policy, "m")));
  EXPECT_FALSE(run(is_start_pending(policy, "s")));
  EXPECT_FALSE(is_deletion_pending(policy, "d"));
}

TEST_F(TaskEngineCallsTest, StateWithoutNativeWatcherStillCallsTheEngineAndWarnsOnce) {
  testing::CapturedLog logs;
  TaskServiceOptions options;
  // The factory returns the error branch, which stands for a platform that refuses a watcher. The
  // state must still be built: a watcher is optional, and its error text ends up in the warning
  // checked below.
  options.watcher_factory =
      [](WatchCallback) -> std::expected<std::unique_ptr<NativeWatcher>, std::string> {
    return std::unexpected(std::string("too many inotify instances"));
  };
  auto bare = new_task_service_state(engine_.port(), "", std::move(options));
  EXPECT_EQ(bare->file_monitor->monitor.watcher, nullptr);
  // With no watcher to report changes, the monitor has to start out dirty; a clean flag here would
  // claim that nothing needs checking.
  EXPECT_TRUE(bare->file_monitor->monitor.dirty->load());
  EXPECT_EQ(logs.count(log::Level::Warn, kFilesLogTarget,
                       "task_files: native watcher unavailable; using periodic checks: too many "
                       "inotify instances"),
            1u);
  engine_.on("aria2.saveSession", ScriptedReply::result("OK"));
  auto saved = run(save_session(*bare));
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  EXPECT_EQ(*saved, "OK");
}

// --- options only the engine's configuration file sets -----------------------------

TEST_F(TaskEngineCallsTest, OptionsThatNameFilesOrRunProgramsNeverReachTheEngine) {
  // All four methods are scripted to succeed. An option that slipped through would therefore come
  // back as "OK" and fail the checks, not hide behind an engine error.
  for (auto method :
       {"aria2.addUri", "aria2.addTorrent", "aria2.changeOption", "aria2.changeGlobalOption"}) {
    engine_.on(method, ScriptedReply::result("OK"));
  }
  const json hook{{"on-download-complete", "/bin/sh"}};
  const json session{{"save-session", "/home/u/.bashrc"}};
  // Here the value is the problem, not the option's presence: the relative path climbs two levels
  // above the download directory.
  const json escape{{"out", "../../.bashrc"}};
  // The five calls cover all four methods; add_uri runs twice, once with the program hook and once
  // with the climbing path.
  const std::vector<Result<std::string>> answers{
      run(add_uri(state(), {"http://127.0.0.1:9/a"}, hook)),
      run(add_uri(state(), {"http://127.0.0.1:9/a"}, escape)),
      run(add_torrent_data(state(), "ZA==", session)),
      run(change_option(state(), "00000000000000a1", hook)),
      run(change_global_option(state(), session)),
  };
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), AppError::Kind::InvalidInput);
    EXPECT_TRUE(answer.error().text().starts_with("Option ")) << answer.error().text();
  }
  // An empty request list shows that the options are checked before anything is sent, not that the
  // engine turned them down.
  EXPECT_TRUE(engine_.requests().empty());
  // The counterpart: an ordinary speed limit passes through the same method, so the refusal
  // depends on the options and not on the call.
  EXPECT_TRUE(
      run(change_global_option(state(), json{{"max-overall-download-limit", "1M"}})).has_value());
}

// --- multicall and task_rpc_error ----------------------------------------------------

TEST_F(TaskEngineCallsTest, MulticallPutsTheTokenIntoEverySubCallOnly) {
  run(aria2::update_rpc_client(state().rpc, engine_.port(), "tok"));
  engine_.require_secret("tok");
  // One script answers both sub-calls, so the second item would also read "g1"; only the first is
  // compared.
  engine_.on("aria2.pause", ScriptedReply::result("g1"));
  auto results =
      run(multicall(state(), {{"pause", json::array({"g1"})}, {"pause", json::array({"g2"})}}));
  ASSERT_TRUE(results.has_value()) << results.error().to_string();
  ASSERT_EQ(results->items.size(), 2u);
  // In a system.multicall reply a successful sub-call is wrapped in a one-element array. The
  // item's value is already unwrapped, hence "g1" and not ["g1"].
  EXPECT_EQ(results->items[0].form, aria2::MulticallItem::Form::Result);
  EXPECT_EQ(results->items[0].value, "g1");

  auto sent = engine_.requests_for("system.multicall");
  ASSERT_EQ(sent.size(), 1u);
  // One parameter means the call list stands alone. A token placed in front of it, as in ordinary
  // calls, would make two; for system.multicall aria2 expects the token inside each sub-call.
  ASSERT_EQ(sent[0].params.size(), 1u);
  for (const auto& call : sent[0].params[0]) {
    // The caller passed the bare "pause"; multicall adds the "aria2." prefix. The token then takes
    // index 0 of the sub-call's parameters, ahead of the gid.
    EXPECT_EQ(call["methodName"], "aria2.pause");
    EXPECT_EQ(call["params"][0], "token:tok");
  }
}

TEST_F(TaskEngineCallsTest, MulticallWithoutCallsSendsAnEmptyArray) {
  engine_.on("system.multicall", ScriptedReply::result(json::array()));
  auto results = run(multicall(state(), {}));
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE(results->items.empty());
  auto sent = engine_.requests_for("system.multicall");
  ASSERT_EQ(sent.size(), 1u);
  // The outer array is the parameter list and the inner one the empty list of calls: [[]], not [].
  // The request is still sent even though there is nothing to run.
  EXPECT_EQ(sent[0].params, json::array({json::array()}));
}

// Builds a reply by parsing JSON, so the cases can be written in the shape the engine uses: an
// array for a success, an object for a fault. EXPECT is used because ASSERT cannot return from a
// function with a result; a failed parse is recorded and an empty reply handed back.
aria2::MulticallReply reply_of(std::vector<json> items) {
  auto reply = kestrune::record_io::read_value<aria2::MulticallReply>(json(std::move(items)));
  EXPECT_TRUE(reply.has_value());
  return reply ? std::move(*reply) : aria2::MulticallReply{};
}

// Results are matched to gids by position. In "second fails" the fault sits at index 1, so the
// error names gids[1], which is g2. With two faults the lower index wins. A missing or non-text
// message becomes "unknown RPC error", and an object counts as a fault only if it has a code, so
// {"message": "x"} alone passes.
TEST(TaskRpcErrorTest, ReportsTheFirstFaultOrTheCountMismatch) {
  const json fault{{"code", 1}, {"message", "GID g2 is not found"}};
  struct Case {
    const char* name;
    std::vector<std::string> gids;
    std::vector<json> results;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"all fine", {"g1", "g2"}, {json::array({"OK"}), json::array({"OK"})}, std::nullopt},
      {"second fails",
       {"g1", "g2"},
       {json::array({"OK"}), fault},
       "Aria2 RPC error: Failed to pause task g2: GID g2 is not found"},
      {"first of two faults",
       {"g1", "g2"},
       {json{{"code", 2}, {"message", "first"}}, fault},
       "Aria2 RPC error: Failed to pause task g1: first"},
      {"no message",
       {"g1"},
       {json{{"code", 1}}},
       "Aria2 RPC error: Failed to pause task g1: unknown RPC error"},
      {"message not text",
       {"g1"},
       {json{{"code", 1}, {"message", 5}}},
       "Aria2 RPC error: Failed to pause task g1: unknown RPC error"},
      {"object without code", {"g1"}, {json{{"message", "x"}}}, std::nullopt},
      {"count mismatch", {"g1"}, {}, "Aria2 RPC error: aria2 returned 0 results for 1 pause calls"},
  };
  for (const auto& [name, gids, results, error] : cases) {
    SCOPED_TRACE(name);
    auto outcome = task_rpc_error("pause", gids, reply_of(results));
    if (!error) {
      EXPECT_TRUE(outcome.has_value());
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind(), AppError::Kind::Aria2);
      EXPECT_EQ(outcome.error().to_string(), *error);
    }
  }
  // A default-constructed reply has no items, so it must be reported as a count mismatch and never
  // as success, just like the reply that is one item short.
  auto resume = task_rpc_error("resume", {"g1"}, {});
  auto short_reply = task_rpc_error("resume", {"g1", "g2"}, reply_of({json::array({"OK"})}));
  ASSERT_FALSE(short_reply.has_value());
  // text() is the bare message; to_string(), used in the table above, puts the "Aria2 RPC error: "
  // prefix in front of it.
  EXPECT_EQ(short_reply.error().text(), "aria2 returned 1 results for 2 resume calls");
  ASSERT_FALSE(resume.has_value());
  EXPECT_EQ(resume.error().text(), "aria2 returned 0 results for 1 resume calls");
}

// --- statistics and stopped pages ----------------------------------------------------------

json stat(std::string active, std::string waiting) {
  // Counts are text because aria2 sends its numbers as strings. The values that callers cannot
  // choose are fixed, so a test can tell whether a recount left them alone.
  return {
      {"downloadSpeed", "100"},           {"uploadSpeed", "7"}, {"numActive", std::move(active)},
      {"numWaiting", std::move(waiting)}, {"numStopped", "4"},  {"numStoppedTotal", "9"}};
}

TEST_F(TaskEngineCallsTest, GlobalStatIsTheEnginesWithoutHiddenTasks) {
  engine_.on("aria2.getGlobalStat", ScriptedReply::result(stat("3", "1")));
  auto plain = run(get_global_stat(state()));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->num_active, "3");
  // While no task is hidden the engine's own figures are passed on, without the cost of fetching
  // the task lists.
  EXPECT_EQ(engine_.requests_for("system.multicall").size(), 0u);

  engine_.on(
      "aria2.tellActive",
      ScriptedReply::result(json::array({engine_task("a1", "active"), engine_task("a2", "active"),
                                         engine_task("probe", "active")})));
  engine_.on("aria2.tellWaiting",
             ScriptedReply::result(
                 json::array({engine_task("w1", "paused"), engine_task("w2", "waiting")})));
  // From here the counts come from the lists. Active holds a1, a2 and probe, less the hidden
  // probe: 2 where the engine said 3. Waiting holds w1 and w2: 2 where the engine said 1, so an
  // unchanged engine figure cannot pass. The paused w1 counts as waiting. Speeds and stopped
  // counts still come from the engine.
  run(set_hidden_task(state().policy, "probe", true));
  auto recount = run(get_global_stat(state()));
  ASSERT_TRUE(recount.has_value()) << recount.error().to_string();
  EXPECT_EQ(recount->num_active, "2");
  EXPECT_EQ(recount->num_waiting, "2");
  EXPECT_EQ(recount->num_stopped, "4");
  EXPECT_EQ(recount->num_stopped_total, "9");
  EXPECT_EQ(recount->download_speed, "100");
  // The recount leaves the stopped tasks out.
  auto snapshot = engine_.requests_for("system.multicall");
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].params[0].size(), 2u);

  // If one list cannot be read the whole call fails. It does not fall back to the engine's counts,
  // which would include the hidden task.
  engine_.on("aria2.tellWaiting", ScriptedReply::error(1, "busy"));
  auto failed = run(get_global_stat(state()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("Invalid task snapshot: "))
      << failed.error().text();
}

// A page shorter than 256 ends the loop. With 255 tasks the first page is already short; with 256
// it is full, so a second request at offset 256 is needed and returns nothing; with 300 the second
// page brings the last 44.
TEST_F(TaskEngineCallsTest, StoppedTasksArePagedBy256) {
  for (const int total : {255, 256, 300}) {
    SCOPED_TRACE(total);
    engine_.clear_requests();
    // Plays the engine's side of paging: a slice from offset, cut off at total, and an empty page
    // once offset reaches total.
    engine_.on("aria2.tellStopped", [total](const ScriptedRequest& r) {
      const auto offset = r.params[0].get<int>();
      const auto num = r.params[1].get<int>();
      json page = json::array();
      for (int i = offset; i < std::min(total, offset + num); ++i) {
        page.push_back(engine_task(fmt::format("{:016x}", i), "complete"));
      }
      return ScriptedReply::result(page);
    });
    // The hidden task sits on the first page. With 256 tasks only 255 of that page are visible,
    // yet a second page must be requested, so the end test has to use the page's raw length and
    // not the length after filtering.
    run(set_hidden_task(state().policy, fmt::format("{:016x}", 3), true));
    auto all = run(tell_stopped_visible(state()));
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    EXPECT_EQ(all->size(), static_cast<std::size_t>(total - 1));
    std::vector<json> offsets;
    // Whole parameter lists are kept, so the comparison covers the order of the pages and the
    // requested size as well as the offsets.
    for (const auto& r : engine_.requests_for("aria2.tellStopped")) offsets.push_back(r.params);
    std::vector<json> expected{json::array({0, 256})};
    if (total >= 256) expected.push_back(json::array({256, 256}));
    EXPECT_EQ(offsets, expected);
  }
}

TEST_F(TaskEngineCallsTest, AFailedStoppedPageDropsWhatWasCollected) {
  // on_next answers a single request and then gives way to the script set with on. The full first
  // page of 256 forces a second request, and that one fails.
  engine_.on_next("aria2.tellStopped", ScriptedReply::result([] {
                    json page = json::array();
                    for (int i = 0; i < 256; ++i)
                      page.push_back(engine_task(std::to_string(i), "error"));
                    return page;
                  }()));
  engine_.on("aria2.tellStopped", ScriptedReply::error(1, "gone"));
  auto all = run(tell_stopped_visible(state()));
  // The 256 tasks already read are not returned as a partial list; the caller gets the error
  // alone.
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().kind(), AppError::Kind::Rpc);
}

// --- policy side effects ---------------------------------------------------------------------

TEST_F(TaskEngineCallsTest, ForcePauseLeavesTheMediaSetEvenWhenTheEngineFails) {
  run(set_media_task(state().policy, "m1", true));
  engine_.on("aria2.forcePause", ScriptedReply::error(1, "GID m1 is not found"));
  auto paused = run(force_pause(state(), "m1"));
  ASSERT_FALSE(paused.has_value());
  // The mark is gone although the engine refused the pause, so its removal does not depend on the
  // engine's answer. Compare force_remove below, which keeps its mark on failure.
  EXPECT_FALSE(run(is_media_task(state().policy, "m1")));
  // A gid outside the set still reaches the engine.
  engine_.on("aria2.forcePause", ScriptedReply::result("x1"));
  EXPECT_EQ(run(force_pause(state(), "x1")).value(), "x1");
}

TEST_F(TaskEngineCallsTest, ForceRemoveDropsTheStartMarkOnlyAfterSuccess) {
  run(policy_insert_gid(state().policy, "g1"));
  engine_.on("aria2.forceRemove", ScriptedReply::error(1, "GID g1 is not found"));
  auto failed = run(force_remove(state(), "g1"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Rpc);
  // After a failed removal the task may still exist, so it must stay start pending. Dropping the
  // mark before the engine has answered would lose that.
  EXPECT_TRUE(run(is_start_pending(state().policy, "g1")));

  engine_.on("aria2.forceRemove", ScriptedReply::result("g1"));
  ASSERT_TRUE(run(force_remove(state(), "g1")).has_value());
  EXPECT_FALSE(run(is_start_pending(state().policy, "g1")));
}

// --- options -----------------------------------------------------------------------------

TEST_F(TaskEngineCallsTest, OptionObjectsAreNormalisedBeforeTheyAreSent) {
  engine_.on("aria2.changeOption", ScriptedReply::result("OK"));
  engine_.on("aria2.changeGlobalOption", ScriptedReply::result("OK"));

  ASSERT_TRUE(run(change_option(state(), "g1", nullptr)).has_value());
  // A null options value is not an error and is not turned into an empty object; it goes out as
  // JSON null after the gid.
  ASSERT_EQ(engine_.requests_for("aria2.changeOption").back().params, json::array({"g1", nullptr}));

  auto refused =
      run(change_option(state(), "g1", {{"all-proxy", "http://127.0.0.1:3128"}, {"no-proxy", 5}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Invalid input: no-proxy must be text");
  // Still the one request from the null call: a proxy list of the wrong type is refused before
  // sending, and the valid all-proxy beside it is not sent on its own.
  EXPECT_EQ(engine_.requests_for("aria2.changeOption").size(), 1u);

  auto global = run(change_global_option(
      state(), {{"all-proxy", "http://127.0.0.1:3128"}, {"no-proxy", "localhost, 10.0.0.0/8"}}));
  ASSERT_TRUE(global.has_value()) << global.error().to_string();
  // Global options have no gid in front, and no secret is set here, so the options object is at
  // index 0.
  const json sent = engine_.requests_for("aria2.changeGlobalOption").back().params[0];
  EXPECT_EQ(sent["no-proxy"], "localhost,10.0.0.0/8");
}

// --- the recheck before a resume -----------------------------------------------------------

class RecheckTest : public TaskEngineCallsTest {
 protected:
  // Puts the monitor into the state in which a task's files were found missing. It holds the
  // monitor's mutex while writing, and operator[] creates the entry when the gid is new.
  void mark_missing(const std::string& gid) {
    std::lock_guard lock(state().file_monitor->mutex);
    auto& entry = state().file_monitor->monitor.entries[gid];
    entry.state = TaskFileState::Missing;
    entry.needs_recheck = true;
  }
  // Uses at() and not operator[], so a gid without an entry throws; operator[] would quietly
  // create one and report its default.
  bool needs_recheck(const std::string& gid) {
    std::lock_guard lock(state().file_monitor->mutex);
    return state().file_monitor->monitor.entries.at(gid).needs_recheck;
  }
  // Method names in the order received, without the system.multicall envelope, so that tests can
  // compare the exact sequence of a resume.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& m : methods()) {
      if (m != "system.multicall") out.push_back(m);
    }
    return out;
  }
};

// With the mark set, unpause first reads the task's status, asks for a recheck because the status
// has a bittorrent key, and only then resumes. The order matters: a task resumed first would run
// on files that have not been verified. A successful recheck clears the mark, so the second
// unpause goes straight to the engine.
TEST_F(RecheckTest, MissingBitTorrentFilesAreRecheckedOnceBeforeTheUnpause) {
  mark_missing("bt1");
  // Only the presence of the bittorrent key counts here; an empty object is enough.
  engine_.on("aria2.tellStatus",
             ScriptedReply::result(engine_task("bt1", "paused", {{"bittorrent", json::object()}})));
  engine_.on("aria2.forceBtRecheck", ScriptedReply::result("OK"));
  engine_.on("aria2.unpause", ScriptedReply::result("bt1"));

  ASSERT_TRUE(run(unpause(state(), "bt1")).has_value());
  EXPECT_EQ(calls(), (std::vector<std::string>{"aria2.tellStatus", "aria2.forceBtRecheck",
                                               "aria2.unpause"}));
  EXPECT_FALSE(needs_recheck("bt1"));

  engine_.clear_requests();
  ASSERT_TRUE(run(unpause(state(), "bt1")).has_value());
  EXPECT_EQ(calls(), std::vector<std::string>{"aria2.unpause"});
}

TEST_F(RecheckTest, ATaskWithoutBitTorrentKeepsItsMark) {
  mark_missing("u1");
  engine_.on("aria2.tellStatus", ScriptedReply::result(engine_task("u1", "paused")));
  engine_.on("aria2.unpause", ScriptedReply::result("u1"));
  ASSERT_TRUE(run(unpause(state(), "u1")).has_value());
  EXPECT_EQ(calls(), (std::vector<std::string>{"aria2.tellStatus", "aria2.unpause"}));
  // Nothing was rechecked, so nothing may clear the mark; the status read only found that a
  // recheck does not apply.
  EXPECT_TRUE(needs_recheck("u1"));
}

// An engine that lacks the extension must not block resuming. Error code 1 together with kind
// "unsupported" is taken as that case: it is logged at info level, the unpause goes ahead, and the
// mark stays because the files were not verified.
TEST_F(RecheckTest, AnEngineWithoutRecheckStillResumes) {
  testing::CapturedLog logs;
  mark_missing("bt2");
  engine_.on("aria2.tellStatus",
             ScriptedReply::result(engine_task("bt2", "paused", {{"bittorrent", json::object()}})));
  engine_.on("aria2.forceBtRecheck",
             ScriptedReply::error(1, "A forced BitTorrent recheck is not supported by this engine",
                                  json{{"kind", "unsupported"}}));
  engine_.on("aria2.unpause", ScriptedReply::result("bt2"));
  auto resumed = run(unpause(state(), "bt2"));
  ASSERT_TRUE(resumed.has_value()) << resumed.error().to_string();
  EXPECT_EQ(calls().back(), "aria2.unpause");
  EXPECT_TRUE(needs_recheck("bt2"));
  EXPECT_EQ(
      logs.count(log::Level::Info, kFilesLogTarget, "task_files: recheck unavailable gid=bt2"), 1u);
}

// Any recheck error other than the unsupported one leaves the task paused and its mark set, so a
// later attempt can try again.
TEST_F(RecheckTest, AnyOtherRecheckFailureStopsTheUnpause) {
  mark_missing("bt3");
  engine_.on("aria2.tellStatus",
             ScriptedReply::result(engine_task("bt3", "paused", {{"bittorrent", json::object()}})));
  engine_.on("aria2.unpause", ScriptedReply::result("bt3"));
  // Each reply misses one part of the "unsupported" pattern: the first has no data, the second
  // another kind, the third the right kind but code 2. Matching on the kind or the code alone
  // would let one of them through.
  for (const auto& reply :
       {ScriptedReply::error(1, "busy"), ScriptedReply::error(1, "nope", json{{"kind", "other"}}),
        ScriptedReply::error(2, "nope", json{{"kind", "unsupported"}})}) {
    engine_.clear_requests();
    engine_.on("aria2.forceBtRecheck", reply);
    auto resumed = run(unpause(state(), "bt3"));
    ASSERT_FALSE(resumed.has_value());
    EXPECT_EQ(resumed.error().kind(), AppError::Kind::Rpc);
    EXPECT_EQ(engine_.requests_for("aria2.unpause").size(), 0u);
    EXPECT_TRUE(needs_recheck("bt3"));
  }
  // A failed status read stops it too.
  engine_.clear_requests();
  engine_.on("aria2.tellStatus", ScriptedReply::error(1, "GID bt3 is not found"));
  EXPECT_FALSE(run(unpause(state(), "bt3")).has_value());
  // Without a status it is unknown whether the task needs a recheck, so unpause gives up and does
  // not resume blindly.
  EXPECT_EQ(engine_.requests_for("aria2.unpause").size(), 0u);
}

// --- events ----------------------------------------------------------------------------------

TEST_F(TaskEngineCallsTest, PublishedChangesReachTheFrontEndOrOnlyTheLog) {
  publish_task_change(app_->shell(), "abc");
  auto events = shell_->events_named("tasks:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (json{{"gid", "abc"}}));

  testing::CapturedLog logs;
  // From here emitting fails. The function gives its caller no error to handle, so the warning is
  // the only trace of a lost event.
  shell_->fail_emits(true);
  publish_task_change(app_->shell(), "def");
  EXPECT_EQ(logs.count(log::Level::Warn, kTasksLogTarget,
                       "tasks: failed to publish task change: IO error: emit failed"),
            1u);
}

// --- extension methods ------------------------------------------------------------------------

TEST_F(TaskEngineCallsTest, TrackersAreReturnedWithEveryKey) {
  engine_.on("aria2.getBtTrackers",
             ScriptedReply::result(json::array({{{"url", "udp://t.example:80/announce"},
                                                 {"source", "torrent"},
                                                 {"tier", "0"},
                                                 {"status", "working"},
                                                 {"failures", "0"},
                                                 {"seeders", "3"},
                                                 {"leechers", "1"},
                                                 {"downloads", "9"},
                                                 {"nextAnnounce", "120"},
                                                 {"minAnnounce", "60"},
                                                 {"updating", "false"},
                                                 {"verified", "true"}}})));
  auto trackers = run(get_bt_trackers(state(), "g1"));
  ASSERT_TRUE(trackers.has_value()) << trackers.error().to_string();
  ASSERT_EQ(trackers->size(), 1u);
  // The reply above has neither message nor endpoints. They are filled in as null and an empty
  // array, so readers find the same keys on every tracker.
  EXPECT_EQ((*trackers)[0]["message"], nullptr);
  EXPECT_EQ((*trackers)[0]["endpoints"], json::array());
  EXPECT_EQ((*trackers)[0]["seeders"], "3");

  // This entry lacks the keys that have no default, such as url. One bad entry fails the whole
  // call, and the error quotes HTTP 200 because the transport worked and only the body was wrong.
  engine_.on("aria2.getBtTrackers", ScriptedReply::result(json::array({{{"source", "x"}}})));
  auto broken = run(get_bt_trackers(state(), "g1"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().text().starts_with("Invalid JSON-RPC response (HTTP 200 OK): "))
      << broken.error().text();
}

TEST_F(TaskEngineCallsTest, ListsGoToTheEngineUnchanged) {
  engine_.on("aria2.replaceBtTrackers", ScriptedReply::result("OK"));
  engine_.on("aria2.replaceBtWebSeeds", ScriptedReply::result("OK"));
  // The same URL on tiers 0 and 255 must arrive as two entries in the given order: the service
  // neither merges duplicates nor sorts.
  ASSERT_TRUE(run(replace_bt_trackers(state(), "g1", {{"http://a/ann", 0}, {"http://a/ann", 255}}))
                  .has_value());
  EXPECT_EQ(
      engine_.requests_for("aria2.replaceBtTrackers").back().params,
      json::parse(R"(["g1",[{"tier":0,"url":"http://a/ann"},{"tier":255,"url":"http://a/ann"}]])"));
  // An empty list is a real request to replace the trackers with none, so it is sent as [] and not
  // skipped.
  ASSERT_TRUE(run(replace_bt_trackers(state(), "g1", {})).has_value());
  EXPECT_EQ(engine_.requests_for("aria2.replaceBtTrackers").back().params,
            json::parse(R"(["g1",[]])"));
  // Surrounding blanks and the empty entry are kept; the service does not trim or filter web
  // seeds.
  ASSERT_TRUE(run(replace_bt_web_seeds(state(), "g1", {" http://s/ ", ""})).has_value());
  EXPECT_EQ(engine_.requests_for("aria2.replaceBtWebSeeds").back().params,
            json::parse(R"(["g1",[" http://s/ ",""]])"));
}

TEST_F(TaskEngineCallsTest, PeerCountsAreRealNumbers) {
  engine_.on("aria2.addBtPeers", ScriptedReply::result({{"added", 2}, {"failed", 1}}));
  auto added = run(add_bt_peers(state(), "g1", {"127.0.0.1:6881", " 10.0.0.1:1 "}));
  ASSERT_TRUE(added.has_value());
  // This extension sends JSON numbers, unlike the textual counts in the global statistics, and
  // they are compared as numbers.
  EXPECT_EQ(added->added, 2u);
  EXPECT_EQ(added->failed, 1u);
  EXPECT_EQ(engine_.requests_for("aria2.addBtPeers").back().params,
            json::parse(R"(["g1",["127.0.0.1:6881"," 10.0.0.1:1 "]])"));

  // A null result is reported as missing, not read as zero peers added and zero failed.
  engine_.on("aria2.addBtPeers", ScriptedReply::result(nullptr));
  auto none = run(add_bt_peers(state(), "g1", {}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "Aria2 RPC error: Missing JSON-RPC result");

  // A negative count is refused as an invalid response; converted to unsigned it would turn into a
  // huge number.
  engine_.on("aria2.addBtPeers", ScriptedReply::result({{"added", -1}, {"failed", 0}}));
  auto negative = run(add_bt_peers(state(), "g1", {}));
  ASSERT_FALSE(negative.has_value());
  EXPECT_TRUE(negative.error().text().starts_with("Invalid JSON-RPC response"));
}

TEST_F(TaskEngineCallsTest, InspectionFaultsKeepTheirTorrentKinds) {
  for (const char* kind : {"invalidBase64", "invalidTorrent", "torrentTooLarge"}) {
    SCOPED_TRACE(kind);
    // The kind travels in the error's data, not in its code or message. These three values turn an
    // ordinary RPC error into a TorrentInspection error that keeps both kind and message.
    engine_.on("aria2.inspectTorrent",
               ScriptedReply::error(1, "bad torrent", json{{"kind", kind}}));
    auto inspected = run(inspect_torrent(state(), "!!"));
    ASSERT_FALSE(inspected.has_value());
    ASSERT_EQ(inspected.error().kind(), AppError::Kind::TorrentInspection);
    EXPECT_EQ(inspected.error().inspection_payload()->kind, kind);
    // The serialised form is an object whose single key names the error kind and wraps the
    // payload, so a reader can branch on that key and then on the inner kind.
    EXPECT_EQ(serialize_app_error(inspected.error()),
              (json{{"TorrentInspection", {{"kind", kind}, {"message", "bad torrent"}}}}));
  }
  // A kind outside the three stays a plain RPC error, even on the same method and with the same
  // code.
  engine_.on("aria2.inspectTorrent",
             ScriptedReply::error(1, "other", json{{"kind", "unsupported"}}));
  auto other = run(inspect_torrent(state(), "x"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), AppError::Kind::Rpc);

  // The torrent's own fields are filled in, but its file entry has only index and path. An
  // incomplete file fails the whole inspection, so a caller never sees a file without its length.
  engine_.on("aria2.inspectTorrent",
             ScriptedReply::result({{"name", "n"},
                                    {"mode", "single"},
                                    {"infoHashV1", "aa"},
                                    {"infoHashV2", ""},
                                    {"totalLength", "5"},
                                    {"files", json::array({{{"index", "1"}, {"path", "n"}}})}}));
  auto missing_length = run(inspect_torrent(state(), "x"));
  ASSERT_FALSE(missing_length.has_value());
  EXPECT_TRUE(missing_length.error().text().starts_with("Invalid JSON-RPC response"));
}

}  // namespace
}  // namespace kestrune::tasks
