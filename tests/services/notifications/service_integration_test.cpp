// Desktop notifications through a real dbus-daemon to a notification server of
// our own on that bus.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "app/sync.h"
#include "commands/dispatcher.h"
#include "services/config/runtime_config.h"
#include "services/notifications/service.h"
#include "services/tasks/task_service.h"
#include "startup/main_window.h"
#include "support/captured_log.h"
#include "support/command_calls.h"
#include "support/eventually.h"
#include "support/fake_notification_server.h"
#include "support/fixtures.h"
#include "support/private_bus.h"

namespace kestrune::notifications {
namespace {

using testing::CapturedLog;
using testing::eventually;
using testing::FakeNotificationServer;

// The address is captured by copy, so the factory stays valid however long the registry keeps it.
// A bad address does not show here but when a notification is sent.
std::shared_ptr<LinuxNotificationRegistry> registry_on(std::string address) {
  return std::make_shared<LinuxNotificationRegistry>(
      steady_clock_now(), [address](NotificationBusEvents events) {
        return make_gdbus_notification_bus(std::move(events), address);
      });
}

// Starts from the default settings and changes the locale alone, so tests that expect a
// notification rely on the notification switches being on by default.
config::RuntimeConfig config_in(std::string locale) {
  auto c = config::runtime_config_default();
  c.locale = std::move(locale);
  return c;
}

// Builds the plain case: a torrent whose name is known and whose file selection is settled. With
// status "active" and a pending gid it counts as started, and tests change one of these to get a
// task that does not.
aria2::Aria2Task task(std::string gid, std::string status, std::string name) {
  aria2::Aria2Task t;
  t.gid = std::move(gid);
  t.status = std::move(status);
  t.bittorrent = aria2::Aria2BtInfo{};
  t.bittorrent->info = aria2::Aria2BtName{std::move(name)};
  t.bittorrent->file_selection_state = "none";
  return t;
}

class NotificationServiceTest : public testing::AppTest {
 protected:
  NotificationServiceTest() {
    registry_ = registry_on(bus_.address());
    app_->manage(registry_);
    app_->emplace<MainWindowState>();
    // The callback holds a bare pointer to the app, so the registry must not deliver a click once
    // the app is gone.
    registry_->set_activation(
        [app = app_.get()] { schedule_main_window_activation(*app, "notification", true); });
    tasks::TaskServiceOptions options;
    // Refuses to make a watcher, since these tests call the notification functions directly. The
    // return type is written out because std::unexpected alone would not be deduced as
    // std::expected.
    options.watcher_factory = [](tasks::WatchCallback)
        -> std::expected<std::unique_ptr<tasks::NativeWatcher>, std::string> {
      return std::unexpected(std::string("not needed"));
    };
    task_service_ = tasks::new_task_service_state(1, "", std::move(options));
    config_state_ =
        std::make_shared<config::RuntimeConfigState>(config::new_runtime_config_state());
    table_ = std::make_unique<commands::CommandTable>();
    commands::register_all_commands(*table_);
  }

  void lifecycle(std::string event, monitor::TaskMonitorView view, config::RuntimeConfig config) {
    // Copied first, because view is moved in the same call that also needs the gid, and the order
    // in which arguments are evaluated is not fixed.
    const std::string gid = view.gid;
    run(notify_task_lifecycle(*runtime_, *shell_, *registry_, std::move(event), std::move(view),
                              gid, std::move(config)));
  }

  void started(std::vector<aria2::Aria2Task> tasks) {
    run(notify_download_started(*runtime_, *shell_, *registry_, *config_state_, *task_service_,
                                std::move(tasks)));
  }

  void set_config(config::RuntimeConfig c) {
    *config_state_->cell().blocking_write() = std::move(c);
  }

  // Puts the gid into the start-pending set that decides what notify_download_started announces: a
  // task outside it is passed over, as the task u below shows.
  void pending(const std::string& gid) {
    run(tasks::policy_insert_gid(task_service_->policy, gid));
  }
  bool is_pending(const std::string& gid) {
    return run(tasks::is_start_pending(task_service_->policy, gid));
  }

  testing::PrivateBus bus_;
  std::shared_ptr<LinuxNotificationRegistry> registry_;
  std::shared_ptr<tasks::TaskServiceState> task_service_;
  std::shared_ptr<config::RuntimeConfigState> config_state_;
  std::unique_ptr<commands::CommandTable> table_;
};

TEST_F(NotificationServiceTest, AFinishedDownloadShowsOneNotificationInTheChosenLocale) {
  FakeNotificationServer server(bus_.address());
  CapturedLog log;
  monitor::TaskMonitorView view;
  view.gid = "abc123";
  view.name = "ubuntu.iso";
  lifecycle("task-monitor:complete", view, config_in("de"));

  const auto shown = server.notifications();
  ASSERT_EQ(shown.size(), 1u);
  const auto& n = shown[0];
  EXPECT_EQ(n.summary, "Download abgeschlossen");
  EXPECT_EQ(n.body, "Gespeichert: ubuntu.iso");
  EXPECT_EQ(n.app_name, "kestrune");
  EXPECT_EQ(n.icon, "kestrune");
  // Zero asks for a new notification instead of replacing one, and the -1 below leaves the display
  // time to the server.
  EXPECT_EQ(n.replaces_id, 0u);
  EXPECT_EQ(n.expire_timeout, -1);
  // Hints are compared in GVariant text form, hence the quotes inside the string and the byte
  // prefix. Urgency 1 is normal, as the log line below says.
  EXPECT_EQ(n.hints.at("desktop-entry"), "'Kestrune'");
  EXPECT_EQ(n.hints.at("urgency"), "byte 0x01");
  // Actions come as a flat list of key and label pairs. "default" is the key sent back on a click,
  // and the one the registry acts on.
  EXPECT_EQ(n.actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(registry_->size(), 1u);
  EXPECT_TRUE(
      log.contains("notification:send-start type=Complete gid=abc123 locale=de title=\"Download "
                   "abgeschlossen\""));
  EXPECT_TRUE(log.contains(fmt::format(
      "notification:delivered platform=linux id={} type=Complete gid=abc123 locale=de "
      "webview_alive=true app_name=kestrune icon=kestrune desktop_entry=Kestrune urgency=normal "
      "retained=true registry_size=1 retention_limit=32 ttl_secs=120 pruned_expired=0 "
      "dropped_over_limit=0",
      n.id)))
      << ::testing::PrintToString(log.messages("notification:"));
}

TEST_F(NotificationServiceTest, ClickingOurNotificationActivatesTheMainWindow) {
  FakeNotificationServer server(bus_.address());
  shell_->set_window_present("main", true);
  monitor::TaskMonitorView view;
  view.gid = "g1";
  view.name = "a.iso";
  lifecycle("task-monitor:complete", view, config_in("en-US"));
  ASSERT_EQ(server.notifications().size(), 1u);
  const auto id = server.notifications()[0].id;

  server.emit_action_invoked(id + 100, "default");  // not ours
  // The close arrives before the click here, and the click must still activate the window, so a
  // close must not drop the handle.
  server.emit_closed(id, 2);
  server.emit_action_invoked(id, "default");
  ASSERT_TRUE(eventually(
      [&] {
        const auto actions = shell_->actions();
        return std::find(actions.begin(), actions.end(), "focus main") != actions.end();
      },
      std::chrono::seconds(10)));
  const auto actions = shell_->actions();
  // The bus keeps the order of one sender's signals, so the foreign click has come in before ours
  // and would have raised this count to 2.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "show main"), 1);
}

TEST_F(NotificationServiceTest, TaskNamesWithMarkupAreEscapedWhenTheServerRendersMarkup) {
  monitor::TaskMonitorView view;
  view.gid = "g2";
  view.name = "<b>Tom & Jerry</b>";
  view.error_message = "<i>bad</i>";
  {
    // With its default capabilities this server announces markup; the next test passes "body"
    // alone. Name and error message are both escaped, and the ampersand has to be replaced before
    // the angle brackets, or the ampersands of the new entities would be escaped again.
    FakeNotificationServer markup(bus_.address());
    lifecycle("task-monitor:error", view, config_in("en-US"));
    ASSERT_EQ(markup.notifications().size(), 1u);
    EXPECT_EQ(markup.notifications()[0].summary, "Download Failed");
    EXPECT_EQ(markup.notifications()[0].body,
              "&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;: &lt;i&gt;bad&lt;/i&gt;");
  }
}

TEST_F(NotificationServiceTest, PlainTextServersGetTheTextUnchanged) {
  FakeNotificationServer plain(bus_.address(), {"body"});
  monitor::TaskMonitorView view;
  view.gid = "g3";
  // The byte ff cannot occur in UTF-8, and D-Bus carries only valid UTF-8 strings, so the text has
  // to be repaired before sending. The one bad byte becomes one U+FFFD.
  view.name = "<b>Tom & Jerry</b>\xff";
  lifecycle("task-monitor:complete", view, config_in("en-US"));
  ASSERT_EQ(plain.notifications().size(), 1u);
  // A name that is not UTF-8 still reaches the server, with a replacement character.
  EXPECT_EQ(plain.notifications()[0].body, "Saved: <b>Tom & Jerry</b>\uFFFD");
}

TEST_F(NotificationServiceTest, NoServerOnTheBusGivesOneWarningAndAnIoError) {
  CapturedLog log;
  monitor::TaskMonitorView view;
  view.gid = "g4";
  view.name = "a.iso";
  lifecycle("task-monitor:complete", view, config_in("en-US"));
  const auto warnings =
      log.messages("notification:failed type=Complete gid=g4 locale=en-US error=");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("org.freedesktop.Notifications"), std::string::npos);
  // The bus runs, but nobody owns the notification name on it, so nothing was shown. No handle may
  // be kept then, as there is no notification to click.
  EXPECT_EQ(registry_->size(), 0u);

  auto error = testing::call_command_err(*app_, *table_, "send_app_system_notification",
                                         {{"title", "Hi"}, {"body", "there"}});
  ASSERT_TRUE(error.contains("Io")) << error.dump();

  pending("p1");
  started({task("p1", "active", "a.iso")});
  EXPECT_EQ(log.messages("notification:start-failed error=IO error: ").size(), 1u);
}

TEST_F(NotificationServiceTest, NoSessionBusAtAllIsAnIoErrorToo) {
  // Nothing listens at this path, so connecting fails, one step earlier than in the test before.
  // Building the registry still succeeds; the error comes back from the show call.
  auto registry = registry_on("unix:path=" + (tmp_.path() / "no-bus").string());
  auto shown = run(show_desktop_notification(*runtime_, *registry, "Hi", "there"));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().kind(), AppError::Kind::Io);
  EXPECT_FALSE(shown.error().text().empty());
}

TEST_F(NotificationServiceTest, TheFrontEndCommandShowsTrimmedTextsAndSkipsBlankOnes) {
  FakeNotificationServer server(bus_.address());
  EXPECT_EQ(testing::call_command_ok(*app_, *table_, "send_app_system_notification",
                                     {{"title", "  Hello "}, {"body", " world\n"}}),
            nullptr);
  // A title of blanks is empty after trimming, so nothing is sent. The call still answers null
  // like a shown one, and the caller cannot tell them apart.
  EXPECT_EQ(testing::call_command_ok(*app_, *table_, "send_app_system_notification",
                                     {{"title", "   "}, {"body", "ignored"}}),
            nullptr);
  const auto err = testing::call_command_err(*app_, *table_, "send_app_system_notification",
                                             {{"title", "x"}, {"body", 3}});
  EXPECT_TRUE(err.is_string());
  testing::call_command_err(*app_, *table_, "send_app_system_notification", {{"title", "x"}});
  const auto shown = server.notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Hello");
  EXPECT_EQ(shown[0].body, "world");
}

TEST_F(NotificationServiceTest, StartedTasksAreAnnouncedOnceInOneNotification) {
  FakeNotificationServer server(bus_.address());
  set_config(config_in("en-US"));
  for (const char* gid : {"a", "b", "c", "w", "m", "s"}) pending(gid);
  auto waiting = task("w", "waiting", "w.iso");
  auto metadata = task("m", "active", "m");
  metadata.bittorrent->info.reset();
  metadata.bittorrent->state = "downloadingMetadata";
  auto selecting = task("s", "active", "s.iso");
  selecting.bittorrent->file_selection_state = "awaiting";
  auto plain = task("u", "active", "u.iso");  // never pending

  // Of the seven tasks, w is still waiting, m lacks its metadata, s awaits its file selection and
  // u was never pending. That leaves a, b and c, where c counts although it has already finished:
  // the text names a.iso and two others.
  started({task("a", "active", "a.iso"), waiting, metadata, selecting, plain,
           task("b", "active", "b.iso"), task("c", "complete", "c.iso")});
  auto shown = server.notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Download Started");
  EXPECT_EQ(shown[0].body, "Downloading: a.iso and 2 other task(s)");
  EXPECT_FALSE(is_pending("a"));
  // Skipped tasks stay pending, so that a later tick can announce them once they have really
  // started.
  EXPECT_TRUE(is_pending("w"));
  EXPECT_TRUE(is_pending("m"));
  EXPECT_TRUE(is_pending("s"));

  // The next tick sees the same tasks: nothing is announced twice.
  started({task("a", "active", "a.iso"), task("b", "active", "b.iso")});
  EXPECT_EQ(server.notifications().size(), 1u);

  // A failed task leaves the set silently.
  started({task("w", "error", "w.iso")});
  EXPECT_FALSE(is_pending("w"));
  EXPECT_EQ(server.notifications().size(), 1u);
}

TEST_F(NotificationServiceTest, StartsWhileSwitchedOffAreConsumedAndNeverAnnounced) {
  FakeNotificationServer server(bus_.address());
  CapturedLog log;
  auto off = config_in("en-US");
  off.notify_on_start = false;
  set_config(off);
  pending("a");
  started({task("a", "active", "a.iso")});
  // The gid is taken out even though nothing is shown; otherwise switching the setting on later
  // would announce an old start.
  EXPECT_FALSE(is_pending("a"));
  EXPECT_TRUE(log.contains("notification:skip reason=preference-disabled type=Start"));
  set_config(config_in("en-US"));
  started({task("a", "active", "a.iso")});
  EXPECT_TRUE(server.notifications().empty());

  off = config_in("en-US");
  off.task_notification = false;
  monitor::TaskMonitorView view;
  view.gid = "g9";
  view.name = "x";
  lifecycle("task-monitor:error", view, off);
  EXPECT_TRUE(log.contains("notification:skip reason=preference-disabled type=Error gid=g9"));
  EXPECT_TRUE(server.notifications().empty());
}

}  // namespace
}  // namespace kestrune::notifications
