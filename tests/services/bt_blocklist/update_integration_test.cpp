// Block-list updates against the local HTTP server, told to a real engine
// (vantoro over aria2c), through the commands and the hourly service.

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "services/bt_blocklist/service.h"
#include "services/bt_blocklist/update.h"
#include "services/config/store.h"
#include "services/tasks/task_service.h"
#include "support/captured_log.h"
#include "support/command_calls.h"
#include "support/engine_fixture.h"
#include "support/eventually.h"
#include "support/fixtures.h"
#include "support/http_server.h"

namespace kestrune::bt_blocklist {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BlocklistUpdateTest : public testing::AppTest {
 protected:
  static void SetUpTestSuite() {
    engine_root_ = new testing::TempDir();
    engine_ = new testing::EngineFixture(engine_root_->path());
    engine_->start();
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete engine_root_;
  }

  BlocklistUpdateTest() {
    tasks_ = tasks::new_task_service_state(engine_->rpc_port(), engine_->secret());
    app_->manage(tasks_);
    app_->emplace<BtPeerBlocklistUpdateState>();
    commands::register_all_commands(table_);
    server_.serve_bytes("/list.txt", "# rules\n192.0.2.1\n10.1.2.3/8\n2001:DB8::1\n");
  }

  fs::path cache() const { return shell_->paths().app_data_dir / "bt" / "peer-blocklist.txt"; }
  void set_prefs(json prefs) {
    auto store = config::open_store(*app_, config::kConfigStore);
    ASSERT_TRUE(store.has_value());
    (*store)->set("preferences", std::move(prefs));
  }
  json prefs_for(const std::string& path, bool auto_sync = true) {
    return json{{"btPeerBlocklistUrl", server_.url(path)}, {"btPeerBlocklistAutoSync", auto_sync}};
  }
  json call(const std::string& name) {
    return testing::call_command(*app_, table_, name, json::object()).value_or(json("failed"));
  }
  json error_of(const std::string& name) {
    return testing::call_command_err(*app_, table_, name, json::object());
  }

  static testing::TempDir* engine_root_;
  static testing::EngineFixture* engine_;
  std::shared_ptr<tasks::TaskServiceState> tasks_;
  testing::HttpServer server_;
  commands::CommandTable table_;
};

testing::TempDir* BlocklistUpdateTest::engine_root_ = nullptr;
testing::EngineFixture* BlocklistUpdateTest::engine_ = nullptr;

TEST_F(BlocklistUpdateTest, ReconcileReplacesTheShippedSnapshotAndTellsTheEngine) {
  set_prefs(prefs_for("/list.txt"));
  testing::CapturedLog log;
  const json status = call("reconcile_bt_peer_blocklist");
  EXPECT_EQ(status["ruleCount"], 3);
  EXPECT_EQ(status["bundled"], false);
  EXPECT_EQ(status["source"], server_.url("/list.txt"));
  EXPECT_EQ(server_.request_count("/list.txt"), 1u);
  EXPECT_TRUE(log.contains("bt_blocklist: updated rules=3 source=" + server_.url("/list.txt")));
  const std::string text = testing::read_file(cache());
  EXPECT_NE(text.find("# Snapshot: downloaded\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("10.0.0.0/8\n192.0.2.1\n2001:db8::1\n") ||
              text.ends_with("192.0.2.1\n10.0.0.0/8\n2001:db8::1\n"))
      << text;
  // The engine has no peer filter and says so: the list is kept, and the
  // status tells that the engine does not apply it.
  EXPECT_FALSE(engine_->result("aria2.getGlobalOption").contains("bt-peer-blocklist"));
  EXPECT_EQ(status["engineApplies"], false);
  ASSERT_TRUE(status["engineNote"].is_string());
  EXPECT_NE(status["engineNote"].get<std::string>().find("cannot block BitTorrent peers"),
            std::string::npos);
  const json shown = call("get_bt_peer_blocklist_status");
  EXPECT_EQ(shown["engineApplies"], false);
  EXPECT_EQ(shown["engineNote"], status["engineNote"]);

  // A fresh downloaded list is not due: the next reconcile only calls the engine.
  EXPECT_EQ(call("reconcile_bt_peer_blocklist")["ruleCount"], 3);
  EXPECT_EQ(server_.request_count("/list.txt"), 1u);
  // A sync always downloads.
  EXPECT_EQ(call("sync_bt_peer_blocklist")["ruleCount"], 3);
  EXPECT_EQ(server_.request_count("/list.txt"), 2u);
}

TEST_F(BlocklistUpdateTest, AutoSyncOffOrListOffNeverDownloads) {
  set_prefs(prefs_for("/list.txt", false));
  const json reconciled = call("reconcile_bt_peer_blocklist");
  EXPECT_EQ(reconciled["bundled"], true);
  set_prefs(
      json{{"btPeerBlocklistEnabled", false}, {"btPeerBlocklistUrl", server_.url("/list.txt")}});
  fs::remove(cache());
  const json synced = call("sync_bt_peer_blocklist");
  EXPECT_EQ(synced["bundled"], true);
  // Switched off, the engine takes "no list" and has nothing to leave undone.
  EXPECT_TRUE(synced["engineApplies"].is_null());
  EXPECT_TRUE(fs::exists(cache()));
  EXPECT_EQ(server_.request_count("/list.txt"), 0u);
}

TEST_F(BlocklistUpdateTest, FailedDownloadsLeaveTheCacheAsItWas) {
  server_.serve_status("/gone", 404);
  server_.serve_declared_length("/huge", 20'000'000);
  server_.serve_bytes("/empty", "");
  server_.serve_bytes("/latin1", "192.0.2.1\n# caf\xe9\n");
  server_.serve_bytes("/bad-rule", "192.0.2.1\n192.0.2.1-192.0.2.9\n");
  server_.serve_bytes("/over", std::string(kMaxBtPeerBlocklistBytes + 1, '#'));
  server_.serve_endless("/endless");
  const auto six = server_.redirect_chain("/six", 6, server_.url("/list.txt"));
  set_prefs(prefs_for("/list.txt"));
  ASSERT_EQ(call("sync_bt_peer_blocklist")["ruleCount"], 3);
  const std::string before = testing::read_file(cache());
  const auto modified_before = fs::last_write_time(cache());

  struct Case {
    std::string path;
    std::string message;  // the whole text, or its beginning when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"/gone", "BT peer blocklist returned HTTP 404 Not Found"},
      {"/huge", "Invalid BT peer blocklist size: 20000000"},
      {"/empty", "Invalid BT peer blocklist size: 0"},
      {"/latin1", "BT peer blocklist is not valid UTF-8: invalid utf-8 sequence at byte 15"},
      {"/bad-rule", "Invalid BT peer blocklist rule at line 2: invalid IP address syntax"},
      {"/over", "Invalid BT peer blocklist size: 16777217"},
      {"/endless", "Invalid BT peer blocklist size: …"},
      {six, "Failed to fetch BT peer blocklist: …"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    set_prefs(prefs_for(path));
    const json error = error_of("sync_bt_peer_blocklist");
    ASSERT_TRUE(error.contains("Io")) << error.dump();
    const std::string text = error["Io"];
    if (message.ends_with("…")) {
      EXPECT_TRUE(text.starts_with(message.substr(0, message.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, message);
    }
    EXPECT_EQ(testing::read_file(cache()), before);
    EXPECT_EQ(fs::last_write_time(cache()), modified_before);
  }
  set_prefs(json{{"btPeerBlocklistUrl", "ftp://127.0.0.1/list.txt"}});
  EXPECT_EQ(error_of("sync_bt_peer_blocklist"),
            json({{"Io", "BT peer blocklist URL must use HTTP or HTTPS"}}));
}

TEST_F(BlocklistUpdateTest, StatusInstallsTheSnapshotWithoutNetworkOrEngine) {
  set_prefs(prefs_for("/list.txt"));
  const json status = call("get_bt_peer_blocklist_status");
  EXPECT_EQ(status["bundled"], true);
  EXPECT_GT(status["ruleCount"].get<int>(), 0);
  EXPECT_EQ(server_.request_count("/list.txt"), 0u);
}

TEST_F(BlocklistUpdateTest, WithoutAnAddressNothingIsFetchedAndASyncSaysWhatToDo) {
  // The default names no list: the shipped snapshot applies until the user
  // gives an address, and asking for a sync says so instead of fetching.
  set_prefs(json::object());
  const json reconciled = call("reconcile_bt_peer_blocklist");
  EXPECT_EQ(reconciled["bundled"], true);
  EXPECT_EQ(reconciled["source"], "");
  EXPECT_EQ(error_of("sync_bt_peer_blocklist"), json({{"Io", kNoBlocklistUrlMessage}}));
  EXPECT_EQ(server_.request_count("/list.txt"), 0u);
}

TEST_F(BlocklistUpdateTest, EngineDownIsTheEngineCallsError) {
  set_prefs(prefs_for("/list.txt", false));
  auto unreachable = tasks::new_task_service_state(testing::free_tcp_port(), "x");
  auto& state = *app_->state<BtPeerBlocklistUpdateState>();
  auto r = run(update_bt_peer_blocklist(*app_, state, *unreachable, false));
  EXPECT_FALSE(r.has_value());
}

TEST_F(BlocklistUpdateTest, TwoSyncsTakeTurnsAndEachDownloads) {
  set_prefs(prefs_for("/list.txt"));
  testing::ResourceOptions slow;
  slow.head_delay = 300ms;
  server_.serve_bytes("/list.txt", "192.0.2.1\n", slow);
  auto& state = *app_->state<BtPeerBlocklistUpdateState>();
  auto first =
      asio::co_spawn(runtime_->task_executor(),
                     update_bt_peer_blocklist(*app_, state, *tasks_, true), asio::use_future);
  auto second =
      asio::co_spawn(runtime_->task_executor(),
                     update_bt_peer_blocklist(*app_, state, *tasks_, true), asio::use_future);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(server_.request_count("/list.txt"), 2u);
}

TEST_F(BlocklistUpdateTest, ServiceReconcilesAtOnceThenEveryPeriodUntilStopped) {
  set_prefs(prefs_for("/list.txt"));
  testing::CapturedLog log;
  BlocklistServiceOptions options;
  options.period = 200ms;
  StopSender stop = spawn_bt_peer_blocklist_service(*app_, tasks_, options);
  ASSERT_TRUE(server_.wait_for_requests("/list.txt", 1));
  // Later runs are reconciles: the fresh list is not due, so nothing more is fetched.
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(cache()); }));
  stop.set(true);
  EXPECT_TRUE(testing::eventually([&] { return log.contains("bt_blocklist: service stopped"); }));
  EXPECT_EQ(server_.request_count("/list.txt"), 1u);
  EXPECT_TRUE(log.messages("bt_blocklist: scheduled update failed").empty());
}

TEST_F(BlocklistUpdateTest, ServiceLogsFailuresAndGoesOn) {
  server_.serve_status("/gone", 500);
  set_prefs(prefs_for("/gone"));
  testing::CapturedLog log;
  BlocklistServiceOptions options;
  options.period = 50ms;
  {
    StopSender stop = spawn_bt_peer_blocklist_service(*app_, tasks_, options);
    EXPECT_TRUE(testing::eventually([&] {
      return log.count(
                 "bt_blocklist: scheduled update failed: IO error: BT peer blocklist "
                 "returned HTTP 500 Internal Server Error") >= 2;
    }));
    EXPECT_TRUE(
        log.contains("bt_blocklist: startup reconcile failed: IO error: BT peer blocklist "
                     "returned HTTP 500 Internal Server Error"));
  }  // the sender is gone: the service ends
  EXPECT_TRUE(testing::eventually([&] { return log.contains("bt_blocklist: service stopped"); }));
}

}  // namespace
}  // namespace kestrune::bt_blocklist
