/*
 * Starts the app through the shell fixture and checks the state that setup leaves behind. The
 * first two tests look at the registered states and at the RPC client, which refuses calls until
 * it is told about a running engine. The others vary the preferences and launch arguments, which
 * must be in place before start(), and follow them to window actions, log lines and the deep-link
 * queue.
 */
#include "startup/setup.h"

#include <gtest/gtest.h>

#include "aria2/rpc.h"
#include "commands/database.h"
#include "database/history_db.h"
#include "engine/state.h"
#include "engine/supervisor.h"
#include "services/bt_blocklist/update.h"
#include "services/config/runtime_config.h"
#include "services/deep_link/queue.h"
#include "services/downloads/submission.h"
#include "services/external_input/queue.h"
#include "services/frontend_action/queue.h"
#include "services/geoip/geoip.h"
#include "services/http_routes/state.h"
#include "services/media/runtime.h"
#include "services/native_messaging/registration.h"
#include "services/notifications/registry.h"
#include "services/remote_file/remote_file.h"
#include "services/slots.h"
#include "services/tasks/task_service.h"
#include "services/updater/update.h"
#include "services/upnp/mapping.h"
#include "startup/main_window.h"
#include "startup/pending_states.h"
#include "support/scripted_engine.h"
#include "support/shell_fixture.h"
#include "tray/state.h"

namespace kestrune {
namespace {

using testing::ShellAppTest;

class SetupTest : public ShellAppTest {};

TEST_F(SetupTest, RegistersEveryStateWithItsEmptyValue) {
  start();
  App& app = *app_;
  // A missing state comes back as a null pointer. Collecting the results first lets one run name
  // each state that is missing, instead of stopping at the first.
  const std::vector<std::pair<const char*, bool>> states = {
      {"LogLevelControl", app.state<log_policy::LogLevelControl>() != nullptr},
      {"EngineState", app.state<engine::EngineState>() != nullptr},
      {"MediaState", app.state<media::MediaState>() != nullptr},
      {"EngineSupervisor", app.state<engine::EngineSupervisor>() != nullptr},
      {"UpnpState", app.state<upnp::UpnpState>() != nullptr},
      {"UpdateCancelState", app.state<std::shared_ptr<updater::UpdateCancelState>>() != nullptr},
      {"DownloadedUpdate", app.state<std::shared_ptr<updater::DownloadedUpdate>>() != nullptr},
      {"ShutdownCancelState",
       app.state<std::shared_ptr<pending::ShutdownCancelState>>() != nullptr},
      {"RegistrationState", app.state<native_messaging::RegistrationState>() != nullptr},
      {"MainWindowState", app.state<MainWindowState>() != nullptr},
      {"TrayMenuState", app.state<tray::TrayMenuState>() != nullptr},
      {"RpcClient", app.state<aria2::RpcClient>() != nullptr},
      {"TaskServiceState", app.state<tasks::TaskServiceState>() != nullptr},
      {"RuntimeConfigState", app.state<config::RuntimeConfigState>() != nullptr},
      {"StatServiceSlot", app.state<services::StatServiceSlot>() != nullptr},
      {"SpeedSchedulerSlot", app.state<services::SpeedSchedulerSlot>() != nullptr},
      {"TaskMonitorSlot", app.state<services::TaskMonitorSlot>() != nullptr},
      {"EventListenerSlot", app.state<services::EventListenerSlot>() != nullptr},
      {"BlocklistServiceSlot", app.state<services::BlocklistServiceSlot>() != nullptr},
      {"BtPeerBlocklistUpdateState",
       app.state<bt_blocklist::BtPeerBlocklistUpdateState>() != nullptr},
      {"HttpApiState", app.state<http_api::HttpApiState>() != nullptr},
      {"SubmissionGate", app.state<downloads::SubmissionGate>() != nullptr},
      {"FilenameProbeState", app.state<remote_file::FilenameProbeState>() != nullptr},
      {"LinuxNotificationRegistry",
       app.state<notifications::LinuxNotificationRegistry>() != nullptr},
      {"DeepLinkQueueState", app.state<services::DeepLinkQueueState>() != nullptr},
      {"ExternalInputQueueState", app.state<services::ExternalInputQueueState>() != nullptr},
      {"FrontendActionQueueState", app.state<services::FrontendActionQueueState>() != nullptr},
      {"LaunchPhaseState", app.state<LaunchPhaseState>() != nullptr},
      {"DatabaseState", app.state<database::DatabaseState>() != nullptr},
      {"GeoIpState", app.state<geoip::GeoIpState>() != nullptr},
      // The supervisor's own additions.
      {"EngineRecoveryState", app.state<engine::EngineRecoveryState>() != nullptr},
  };
  // Non-fatal, so the loop goes on after a failure. The later lines dereference these states
  // without another check.
  for (const auto& [name, registered] : states) EXPECT_TRUE(registered) << name;

  EXPECT_EQ(app.state<log_policy::LogLevelControl>()->level(), log::Level::Info);
  EXPECT_TRUE(app.state<LaunchPhaseState>()->cold_start.load());
  // The slot itself is registered but holds no service yet, so code that looks it up can tell "not
  // started" from "not registered".
  EXPECT_FALSE(app.state<services::StatServiceSlot>()->occupied());
  // The current client is obtained asynchronously, so the test drives the call to its end on the
  // fixture's runtime.
  const auto rpc = runtime_->block_on(aria2::current_rpc_client(*app.state<aria2::RpcClient>()));
  // The task service calls through that same client.
  EXPECT_EQ(&app.state<tasks::TaskServiceState>()->rpc, app.state<aria2::RpcClient>());
  // The default port is known before an engine runs, which is why calls have to be blocked by
  // other means than a missing address; the next test covers that.
  EXPECT_EQ(rpc.port, 29100);
  EXPECT_TRUE(rpc.secret.empty());
  // No page has loaded yet, so whatever arrives now has to be queued and not sent as an event.
  for (bool ready : {app.state<services::DeepLinkQueueState>()->lock()->frontend_ready,
                     app.state<services::ExternalInputQueueState>()->lock()->frontend_ready,
                     app.state<services::FrontendActionQueueState>()->lock()->frontend_ready}) {
    EXPECT_FALSE(ready);
  }
  EXPECT_TRUE(app.state<tray::TrayMenuState>()->title->title.empty());
  EXPECT_EQ(engine::engine_state_snapshot(*app.state<engine::EngineSupervisor>()).phase,
            engine::EnginePhase::Stopped);
  // Setup registers the engine's states but does not start a process.
  EXPECT_FALSE(engine::engine_process_present(*app.state<engine::EngineState>()));
}

// Follows the same task service through both phases: before update_rpc_client a call fails without
// a connection, afterwards it reaches the engine. The service itself is not rebuilt, which works
// because it refers to the shared RpcClient.
TEST_F(SetupTest, EngineCallsFailAtOnceUntilAnEngineOfOursIsStarted) {
  start();
  auto& tasks = *app_->state<tasks::TaskServiceState>();
  // Nothing may reach whatever listens on the default port before the first start.
  auto early = runtime_->block_on(tasks::get_version(tasks));
  ASSERT_FALSE(early.has_value());
  // The exact error matters: a refused connection or a timeout would mean that the call had gone
  // out to the port.
  EXPECT_EQ(early.error(), AppError::engine("Engine is not running"));

  testing::ScriptedEngine engine;
  // Makes the scripted engine insist on the secret, so the later success shows that the update
  // passed on the secret as well as the port.
  engine.require_secret("s3cret");
  engine.on("aria2.getVersion", testing::ScriptedReply::result({{"version", "1.36.0"}}));
  // What the supervisor does once it has spawned our engine.
  auto* client = app_->state<aria2::RpcClient>();
  ASSERT_NE(client, nullptr);
  runtime_->block_on(aria2::update_rpc_client(*client, engine.port(), "s3cret"));
  EXPECT_TRUE(runtime_->block_on(tasks::get_version(tasks)).has_value());
  // One successful call makes one request, so no extra probe or retry is involved.
  EXPECT_EQ(engine.requests_for("aria2.getVersion").size(), 1u);
}

// Without --autostart the window is never hidden by setup, and the log gives both inputs of that
// decision. The startup deep-link route still runs, with a count of 0, and reports that it
// skipped.
TEST_F(SetupTest, APlainLaunchLeavesTheWindowToTheFrontEnd) {
  start({});
  EXPECT_TRUE(log_.contains("app_started"));
  EXPECT_TRUE(
      log_.contains("setup: is_autostart=false auto_hide_window=false → should_hide=false "
                    "(window will be shown by frontend when ready)"));
  EXPECT_TRUE(log_.contains("deep_link:route source=startup count=0 skipped=true"));
  auto actions = shell_->actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "hide main"), 0);
}

// Hiding needs both the autostart argument and the JSON boolean true. The string "true" is not
// enough, and neither is the preference without a matching argument.
TEST_F(SetupTest, AutostartHidesOnlyWhenAutoHideWindowIsTrue) {
  struct Row {
    std::vector<std::string> args;
    nlohmann::json auto_hide;
    bool hidden;
  };
  // "--autostart=login" counts as autostart while "--autostartx" does not, so a plain prefix match
  // would get the last row wrong. A null in the second column means that the preference is left
  // out of the file.
  const Row rows[] = {
      {{"--autostart"}, nullptr, false},   {{"--autostart"}, false, false},
      {{"--autostart"}, "true", false},    {{"--autostart"}, true, true},
      {{"--autostart=login"}, true, true}, {{"--autostartx"}, true, false},
  };
  for (const auto& [args, auto_hide, hidden] : rows) {
    SCOPED_TRACE(args[0] + " " + auto_hide.dump());
    // The app of the previous row has to end before the preferences change and the next one
    // starts. On the first row nothing is running yet, so stop() is also called without a start.
    stop();
    // Messages of an earlier row would otherwise satisfy or break the checks of this one.
    log_.clear();
    nlohmann::json prefs = nlohmann::json::object();
    // Leaves the key out for null, so the row tests a missing preference and not an explicit null.
    if (!auto_hide.is_null()) prefs["autoHideWindow"] = auto_hide;
    write_preferences(prefs);
    start(args);
    auto actions = shell_->actions();
    // Two rows in succession expect exactly one hide, so the recorded actions have to begin anew
    // with each start.
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "hide main"), hidden ? 1 : 0);
    // The log line has to agree with the action in every row, including those where both must be
    // absent.
    EXPECT_EQ(log_.contains("setup: window force-hidden for autostart silent mode"), hidden);
    if (hidden) {
      EXPECT_TRUE(
          log_.contains("setup: is_autostart=true auto_hide_window=true → "
                        "should_hide=true (window will stay hidden)"));
    }
  }
}

TEST_F(SetupTest, AMagnetArgumentIsQueuedForThePage) {
  start({"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"});
  // One link came in, one was new and one is now waiting. The line also shows that a link given at
  // launch is not marked silent.
  EXPECT_TRUE(
      log_.contains("deep_link:queued source=startup count=1 added=1 pending=1 silent=false"));
  // The page has not asked for its links yet, so an event now would be lost. The link stays in the
  // queue until the page takes it.
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(SetupTest, KeepWindowStateRestoresTheMainWindow) {
  // Written before start(), because setup restores the window while it runs.
  write_preferences({{"keepWindowState", true}});
  start();
  auto actions = shell_->actions();
  // Exactly one restore: a second one could move a window that was already placed.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "restore_state main"), 1);
}

}  // namespace
}  // namespace kestrune
