#include "startup/setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "app/build_arch.h"
#include "app/log.h"
#include "app/logging.h"
#include "aria2/rpc.h"
#include "commands/handlers.h"
#include "database/history_db.h"
#include "engine/state.h"
#include "engine/supervisor.h"
#include "services/bt_blocklist/update.h"
#include "services/config/preferences.h"
#include "services/config/runtime_config.h"
#include "services/deep_link/queue.h"
#include "services/downloads/submission.h"
#include "services/external_input/queue.h"
#include "services/frontend_action/queue.h"
#include "services/geoip/geoip.h"
#include "services/http_routes/state.h"
#include "services/main_window_request.h"
#include "services/media/reconcile.h"
#include "services/media/routes.h"
#include "services/media/runtime.h"
#include "services/media/selection.h"
#include "services/media/submission.h"
#include "services/monitor/lifecycle.h"
#include "services/native_messaging/registration.h"
#include "services/notifications/registry.h"
#include "services/remote_file/remote_file.h"
#include "services/slots.h"
#include "services/stats/stat_service.h"
#include "services/tasks/task_service.h"
#include "services/updater/update.h"
#include "services/upnp/mapping.h"
#include "shell/shell.h"
#include "startup/database_task.h"
#include "startup/main_window.h"
#include "startup/pending_states.h"
#include "startup/window.h"
#include "tray/start.h"
#include "tray/state.h"

namespace kestrune {

namespace {

constexpr std::string_view kSetupLogTarget = "kestrune_lib";

}  // namespace

bool wait_for_startup_jobs(App& app, std::chrono::milliseconds timeout) {
  auto* jobs = app.state<StartupJobs>();
  if (jobs == nullptr) return true;
  std::unique_lock lk(jobs->mutex);
  return jobs->done_cv.wait_for(lk, timeout, [jobs] { return jobs->database_done; });
}

bool has_autostart_arg(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--autostart" || a.starts_with("--autostart=");
  });
}

void register_startup_states(App& app, log_policy::LogLevelControl log_level) {
  // The same cell as the log filter's, so a level change reaches the filter.
  app.emplace<log_policy::LogLevelControl>(std::move(log_level));
  app.emplace<engine::EngineState>();
  // The media runtime task reconciles operations with the selection steps.
  app.emplace<media::MediaState>(media::media_runtime_task_spawner(media::ReconcileSteps{
      &media::start_media_submission, &media::cancel_media_operation, &media::discard_media_task,
      [&app](aria2::Aria2Task task, std::string tag, bool announce) {
        return monitor::process_task_lifecycle(monitor::lifecycle_states(app), std::move(task),
                                               std::move(tag), announce);
      }}));
  // The front end's media confirmation reaches the media capture through this seam.
  app.emplace<tasks::MediaSelectionSeam>(media::media_selection_seam());
  app.emplace<engine::EngineSupervisor>();
  app.emplace<upnp::UpnpState>();
  // These three are shared with their owners and looked up as shared pointers.
  app.emplace<std::shared_ptr<updater::UpdateCancelState>>(
      std::make_shared<updater::UpdateCancelState>());
  app.emplace<std::shared_ptr<updater::DownloadedUpdate>>(
      std::make_shared<updater::DownloadedUpdate>());
  app.emplace<updater::UpdaterSettings>(updater::default_updater_settings());
  app.emplace<std::shared_ptr<pending::ShutdownCancelState>>(
      std::make_shared<pending::ShutdownCancelState>());
}

void app_setup(App& app) {
  // 1. The panic hook comes first, so every later failure reaches the log.
  logging::install_panic_hook();

  // 2.
  log::info("lifecycle", "app_started",
            {{"event", "app_started"},
             {"version", std::string(kAppVersion)},
             {"os", "linux"},
             {"arch", std::string(build_arch())}});

  // 3. Browser launcher registration, on the blocking pool; nothing waits for it.
  auto& registration = app.emplace<native_messaging::RegistrationState>();
  asio::post(app.runtime().blocking_pool(), [&app, &registration] {
    native_messaging::native_messaging_register_task(
        registration, native_messaging::registration_environment(app.shell()));
  });

  // 4. Protocol-handler repair.
  app.runtime().spawn(commands::protocol_activation_check(app));

  // 5. The input queues reach the window activation through the activator.
  app.emplace<MainWindowState>();
  app.emplace<services::MainWindowActivator>(
      services::MainWindowActivator{[](App& app, std::string_view source, bool activate) {
        schedule_main_window_activation(app, source, activate);
      }});

  // 6. The tray gets its two cells directly, so it does not wait for the registration.
  auto tray_state = std::make_shared<tray::TrayMenuState>();
  {
    auto* options = app.state<tray::TrayOptions>();
    app.runtime().spawn(
        tray::linux_tray_start(app, *tray_state, options ? *options : tray::TrayOptions{}));
  }
  app.manage(tray_state);
  app.emplace<services::stats::TrayTitleSink>(services::stats::TrayTitleSink{
      [&app](std::string title) { tray::set_tray_title(app, std::move(title)); }});

  // 7.
  // The engine client of the run: the supervisor re-points it after every
  // spawn; the task service and the rest call through it.
  std::shared_ptr<aria2::RpcClient> engine_client =
      aria2::rpc_client_new(tasks::kDefaultEnginePort, "");
  app.manage(engine_client);
  app.manage(tasks::new_task_service_state(engine_client));
  app.manage(std::make_shared<config::RuntimeConfigState>(config::new_runtime_config_state()));

  // 8.
  services::register_service_slots(app);
  app.emplace<bt_blocklist::BtPeerBlocklistUpdateState>();
  // The API reports the engine's phase (the supervisor sits above the
  // services) and serves media capture's routes beside its own.
  app.emplace<http_api::HttpApiState>(
      [](App& a) -> std::uint8_t {
        auto* supervisor = a.state<engine::EngineSupervisor>();
        if (supervisor == nullptr) return 0;
        return static_cast<std::uint8_t>(engine::engine_state_snapshot(*supervisor).phase);
      },
      media::media_http_routes());
  app.emplace<downloads::SubmissionGate>();
  app.emplace<remote_file::FilenameProbeState>();
  {
    auto& registry = app.emplace<notifications::LinuxNotificationRegistry>();
    // A click on one of our notifications brings the main window forward.
    registry.set_activation([&app] { schedule_main_window_activation(app, "notification", true); });
  }
  app.emplace<services::DeepLinkQueueState>();
  app.emplace<services::ExternalInputQueueState>();
  app.emplace<services::FrontendActionQueueState>();
  app.emplace<LaunchPhaseState>();
  app.emplace<database::DatabaseState>(app.runtime());
  // What the supervisor adds beside its own state (recovery bookkeeping), now
  // that everything it uses exists.
  engine::register_engine_supervisor_hooks(app);

  // 9. Only now: the task needs the database state and the external-input queue.
  auto& jobs = app.emplace<StartupJobs>();
  app.runtime().spawn([&app, &jobs]() -> awaitable<void> {
    co_await init_database_task(app);
    std::lock_guard lk(jobs.mutex);
    jobs.database_done = true;
    jobs.done_cv.notify_all();
  });

  // 10.
  if (auto label = main_window_lookup(app)) restore_main_window_state(app, *label);

  // 11.
  const auto args = app.shell().process_args();
  const bool is_autostart = has_autostart_arg(args);
  const bool auto_hide_window = config::read_bool_preference(app, "autoHideWindow");
  const bool should_hide = is_autostart && auto_hide_window;
  log::info(kSetupLogTarget,
            fmt::format("setup: is_autostart={} auto_hide_window={} → should_hide={} "
                        "(window will {})",
                        is_autostart, auto_hide_window, should_hide,
                        should_hide ? "stay hidden" : "be shown by frontend when ready"));
  if (should_hide) {
    if (auto label = main_window_lookup(app)) {
      (void)app.shell().hide_window(*label);
      log::info(kSetupLogTarget, "setup: window force-hidden for autostart silent mode");
    }
  }

  // 12.
  geoip::open_geoip_database(app);

  // 13.
  services::route_deep_links(app, services::collect_deep_link_args(args), "startup");
}

}  // namespace kestrune
