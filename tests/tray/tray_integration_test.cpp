// The tray item on a private dbus-daemon, as a desktop panel sees it through a
// small StatusNotifierWatcher and host: the item's properties, its menu before
// and after the front end renames entries, every menu action (pause and resume
// against a real aria2c behind vantoro), Activate, the watcher leaving and a
// desktop without a watcher or host. The program runs its real setup hook on a
// recording shell.

#include <gtest/gtest.h>

#include "aria2/rpc.h"
#include "commands/dispatcher.h"
#include "services/frontend_action/queue.h"
#include "services/stats/stat_service.h"
#include "startup/exit.h"
#include "support/command_calls.h"
#include "support/engine_fixture.h"
#include "support/eventually.h"
#include "support/fake_status_notifier_watcher.h"
#include "support/http_server.h"
#include "support/recording_shell.h"
#include "support/shell_fixture.h"
#include "tray/state.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeStatusNotifierWatcher;
using Menu = FakeStatusNotifierWatcher::Menu;

std::vector<std::pair<std::int32_t, std::string>> labels_of(const Menu& menu) {
  std::vector<std::pair<std::int32_t, std::string>> out;
  for (const auto& item : menu.items) out.emplace_back(item.id, item.label);
  return out;
}

class TrayTest : public testing::ShellAppTest {
 protected:
  // The program goes first: the tray must not see its bus vanish while the
  // states it calls into are being destroyed.
  ~TrayTest() override { stop(); }

  // A fresh bus with a watcher (after the program of a previous one stopped).
  FakeStatusNotifierWatcher& make_watcher(FakeStatusNotifierWatcher::Options options = {}) {
    stop();
    watcher_.reset();
    return watcher_.emplace(options);
  }

  // Starts the program with its tray on `watcher`'s bus.
  void start_on(FakeStatusNotifierWatcher& watcher) {
    tray_options_ = {.enabled = true, .bus_address = watcher.bus_address()};
    start();
    if (!table_registered_) commands::register_all_commands(table_);
    table_registered_ = true;
  }

  bool tray_running() {
    auto* state = app_->state<tray::TrayMenuState>();
    std::lock_guard lk(state->service->mutex);
    return state->service->handle != nullptr;
  }

  std::size_t count_action(const std::string& action) {
    auto actions = shell_->actions();
    return static_cast<std::size_t>(std::count(actions.begin(), actions.end(), action));
  }

  json call_ok(const std::string& name, json args) {
    return testing::call_command_ok(*app_, table_, name, std::move(args));
  }

  commands::CommandTable table_;
  bool table_registered_ = false;
  std::optional<FakeStatusNotifierWatcher> watcher_;
};

TEST_F(TrayTest, PublishesTheItemAndItsMenu) {
  auto& watcher = make_watcher();
  start_on(watcher);
  ASSERT_TRUE(watcher.wait_for_item());
  ASSERT_TRUE(testing::eventually([&] { return tray_running(); }, 5s));
  EXPECT_TRUE(watcher.registered_items().front().starts_with("org.kde.StatusNotifierItem-"));

  EXPECT_EQ(watcher.string_property("Id"), "dev.morrowvale.kestrune");
  EXPECT_EQ(watcher.string_property("Category"), "ApplicationStatus");
  EXPECT_EQ(watcher.string_property("Status"), "Active");
  EXPECT_EQ(watcher.string_property("Title"), "Kestrune");
  EXPECT_EQ(watcher.tool_tip_title(), "Kestrune");
  EXPECT_EQ(watcher.string_property("IconName"), "");

  const auto pixmaps = watcher.icon_pixmap();
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 64);
  EXPECT_EQ(pixmaps[0].height, 64);
  ASSERT_EQ(pixmaps[0].bytes.size(), 64u * 64u * 4u);
  // Pixel (20, 20) of the shipped PNG is opaque blue #1f6fd6: alpha first.
  const std::size_t at = (20 * 64 + 20) * 4;
  EXPECT_EQ(
      (std::vector<std::uint8_t>(pixmaps[0].bytes.begin() + at, pixmaps[0].bytes.begin() + at + 4)),
      (std::vector<std::uint8_t>{0xff, 0x1f, 0x6f, 0xd6}));
  // The corner is transparent.
  EXPECT_EQ(pixmaps[0].bytes[0], 0x00);

  const Menu menu = watcher.menu();
  EXPECT_EQ(menu.root_children_display, "submenu");
  EXPECT_EQ(labels_of(menu),
            (std::vector<std::pair<std::int32_t, std::string>>{{1, "Show Kestrune"},
                                                               {2, "New Task"},
                                                               {3, "Resume All"},
                                                               {4, "Pause All"},
                                                               {5, "Quit"}}));
  for (const auto& item : menu.items) {
    EXPECT_EQ(item.type, "standard");
    EXPECT_TRUE(item.enabled && item.visible) << item.label;
  }
  // A tray that started logs nothing about it and brings no window forward.
  EXPECT_FALSE(log_.contains_prefix("tray:registration-failed"));
  EXPECT_EQ(count_action("focus main"), 0u);
}

TEST_F(TrayTest, TitleAndLabelChangesReachThePanel) {
  auto& watcher = make_watcher();
  start_on(watcher);
  ASSERT_TRUE(watcher.wait_for_item());
  ASSERT_TRUE(testing::eventually([&] { return tray_running(); }, 5s));

  // The statistics service's speed title goes through the same sink as the command.
  app_->state<services::stats::TrayTitleSink>()->set("↓ 1.2 MB/s");
  EXPECT_TRUE(testing::eventually([&] { return watcher.signal_count("NewTitle") >= 1; }, 5s));
  EXPECT_EQ(watcher.string_property("Title"), "↓ 1.2 MB/s");
  EXPECT_EQ(watcher.tool_tip_title(), "↓ 1.2 MB/s");
  EXPECT_EQ(call_ok("update_tray_title", {{"title", ""}}), json(nullptr));
  EXPECT_EQ(watcher.string_property("Title"), "Kestrune");

  const auto before = watcher.menu();
  EXPECT_EQ(call_ok("update_tray_menu_labels",
                    {{"labels", {{"show", "Fenster zeigen"}, {"tray-quit", 3}, {"other", "x"}}}}),
            json(nullptr));
  EXPECT_TRUE(testing::eventually([&] { return watcher.signal_count("LayoutUpdated") >= 3; }, 5s));
  const auto after = watcher.menu();
  EXPECT_GT(after.revision, before.revision);
  EXPECT_EQ(labels_of(after),
            (std::vector<std::pair<std::int32_t, std::string>>{{1, "Fenster zeigen"},
                                                               {2, "New Task"},
                                                               {3, "Resume All"},
                                                               {4, "Pause All"},
                                                               {5, "Quit"}}));

  // Not an object: nothing is stored, the menu is still refreshed.
  const int updates = watcher.signal_count("LayoutUpdated");
  for (const json& labels : {json::array({"show", "x"}), json("show")}) {
    SCOPED_TRACE(labels.dump());
    EXPECT_EQ(call_ok("update_tray_menu_labels", {{"labels", labels}}), json(nullptr));
  }
  EXPECT_TRUE(testing::eventually(
      [&] { return watcher.signal_count("LayoutUpdated") >= updates + 2; }, 5s));
  EXPECT_EQ(labels_of(watcher.menu()), labels_of(after));
  auto missing = testing::call_command(*app_, table_, "update_tray_menu_labels", json::object());
  EXPECT_FALSE(missing.has_value());
}

TEST_F(TrayTest, MenuItemsAndActivate) {
  auto& watcher = make_watcher();
  start_on(watcher);
  ASSERT_TRUE(watcher.wait_for_item());

  watcher.click(1);
  ASSERT_TRUE(log_.wait_for("window:activate-done source=tray-menu-show"));
  EXPECT_TRUE(log_.contains("tray:menu-show — showing main window"));

  watcher.activate();
  ASSERT_TRUE(log_.wait_for("window:activate-done source=tray-activate"));

  // New task: the page is not ready, so the action waits in the queue and the window comes.
  watcher.click(2);
  ASSERT_TRUE(log_.wait_for("window:activate-done source=tray-new-task"));
  EXPECT_TRUE(log_.contains("tray:new-task — dispatching frontend action"));
  EXPECT_EQ(call_ok("take_pending_frontend_actions", json::object()),
            json::parse(R"([{"channel":"tray-menu-action","action":"new-task"}])"));

  // Ids outside the menu are ignored.
  const auto lines = log_.messages("tray:").size();
  watcher.click(0);
  watcher.click(42);
  settle();
  EXPECT_EQ(log_.messages("tray:").size(), lines);
  EXPECT_FALSE(shell_->exit_code().has_value());

  watcher.click(5);
  ASSERT_TRUE(testing::eventually([&] { return shell_->exit_code().has_value(); }, 5s));
  EXPECT_EQ(*shell_->exit_code(), 0);
  EXPECT_TRUE(log_.contains("tray:quit — exiting app"));
}

TEST_F(TrayTest, ClosingToTheTrayLeavesAWayBack) {
  auto& watcher = make_watcher();
  write_preferences({{"minimizeToTrayOnClose", true}});
  start_on(watcher);
  ASSERT_TRUE(watcher.wait_for_item());

  EXPECT_TRUE(handle_main_window_event(*app_, {"main", WindowEvent::Kind::CloseRequested}));
  ASSERT_FALSE(*shell_->is_window_visible("main"));
  watcher.activate();
  ASSERT_TRUE(testing::eventually([&] { return *shell_->is_window_visible("main"); }, 5s));
}

TEST_F(TrayTest, AWatcherThatLeavesBringsTheWindowBackAndIsRejoined) {
  auto& watcher = make_watcher();
  start_on(watcher);
  ASSERT_TRUE(watcher.wait_for_item());
  ASSERT_TRUE(testing::eventually([&] { return tray_running(); }, 5s));

  watcher.leave();
  ASSERT_TRUE(log_.wait_for("window:activate-done source=tray-watcher-offline"));
  EXPECT_TRUE(log_.contains(log::Level::Warn, "kestrune_lib::tray",
                            "tray:watcher-offline reason=watcher-vanished"));
  // The item stays on the bus and registers again with the next watcher.
  EXPECT_TRUE(tray_running());
  watcher.come_back();
  ASSERT_TRUE(watcher.wait_for_item(2));
  EXPECT_EQ(watcher.string_property("Id"), "dev.morrowvale.kestrune");
}

TEST_F(TrayTest, WithoutWatcherOrHostTheWindowComesForward) {
  struct Row {
    const char* name;
    FakeStatusNotifierWatcher::Options options;
    const char* error;
  };
  const Row rows[] = {
      {"no watcher",
       {.serve_watcher = false},
       "tray:registration-failed error=watcher registration: "},
      {"no host",
       {.host_registered = false},
       "tray:registration-failed error=no StatusNotifierHost is registered"},
  };
  for (const auto& [name, options, error] : rows) {
    SCOPED_TRACE(name);
    auto& watcher = make_watcher(options);
    start_on(watcher);
    ASSERT_TRUE(log_.wait_for("window:activate-done source=tray-unavailable"));
    EXPECT_TRUE(log_.contains(log::Level::Error, "kestrune_lib::tray", error));
    EXPECT_FALSE(tray_running());
    // Later changes are kept, and shown by nobody.
    EXPECT_EQ(call_ok("update_tray_title", {{"title", "t"}}), json(nullptr));
    EXPECT_EQ(app_->state<tray::TrayMenuState>()->title->title, "t");
    stop();
    log_.clear();
  }
}

TEST_F(TrayTest, PauseAllAndResumeAllDriveTheEngine) {
  auto& watcher = make_watcher();
  start_on(watcher);
  ASSERT_TRUE(watcher.wait_for_item());

  // Before any engine runs, pausing fails with a warning and nothing else.
  watcher.click(4);
  ASSERT_TRUE(log_.wait_for("tray:pause-all failed: "));

  testing::EngineFixture engine(tmp_.path() / "engine");
  engine.start();
  runtime_->block_on(aria2::update_rpc_client(*app_->state<aria2::RpcClient>(), engine.rpc_port(),
                                              engine.secret()));
  testing::HttpServer server;
  server.serve_slow("/slow.bin", std::string(4 << 20, 'k'), 16 * 1024);
  const std::string gid = engine.call("aria2.addUri", {{server.url("/slow.bin")}})["result"];
  auto status = [&] {
    return engine.call("aria2.tellStatus", {gid, {"status"}})["result"]["status"]
        .get<std::string>();
  };
  ASSERT_TRUE(testing::eventually([&] { return status() == "active"; }, 10s));

  watcher.click(4);
  EXPECT_TRUE(log_.wait_for("tray:pause-all — calling aria2 directly"));
  ASSERT_TRUE(testing::eventually([&] { return status() == "paused"; }, 10s));

  watcher.click(3);
  ASSERT_TRUE(log_.wait_for("tray:resume-all resumed="));
  EXPECT_TRUE(log_.contains("tray:resume-all resumed=1 blocked=0"));
  ASSERT_TRUE(testing::eventually([&] { return status() == "active"; }, 10s));
  EXPECT_EQ(log_.count(log::Level::Warn, "kestrune_lib::tray", "tray:"), 1u);
}

}  // namespace
}  // namespace kestrune
