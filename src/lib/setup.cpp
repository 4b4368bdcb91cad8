/*
 * Registers the application's shared states and launches the start-up jobs. The order carries the
 * dependencies: states go in before the jobs and hooks that look them up, and deep links are
 * routed last, once the queues exist. Background work captures the App by reference, so the App
 * must outlive it. The database job reports its end through StartupJobs, on which
 * wait_for_startup_jobs can block.
 */
#include "lib/setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "app/log.h"
#include "app/logging.h"
#include "database/mod.h"
#include "engine/state.h"
#include "engine/supervisor.h"
#include "lib/database_task.h"
#include "lib/pending_states.h"
#include "lib/seams.h"
#include "lib/window.h"
#include "services/bt_blocklist/update.h"
#include "services/config/preferences.h"
#include "services/config/runtime_config.h"
#include "services/deep_link/queue.h"
#include "services/downloads/submission.h"
#include "services/external_input/queue.h"
#include "services/frontend_action/queue.h"
#include "services/geoip/geoip.h"
#include "services/remote_file/remote_file.h"
#include "services/slots.h"
#include "services/tasks/mod.h"
#include "services/upnp/mapping.h"
#include "shell/shell.h"
#include "tray/activation.h"
#include "tray/state.h"

namespace kestrune {

namespace {

constexpr std::string_view kTarget = "kestrune_lib";

// The architecture is fixed at compile time, so the log names the target the binary was built for,
// not the machine it runs on.
constexpr std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__riscv)
  return "riscv64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace

// Blocks the calling thread until the database job has ended or the timeout passes, and returns
// false only on timeout. Without registered jobs there is nothing to wait for, so the answer is
// true. The job must be able to run on another thread meanwhile, or the wait can only time out.
bool wait_for_startup_jobs(App& app, std::chrono::milliseconds timeout) {
  auto* jobs = app.state<StartupJobs>();
  if (jobs == nullptr) return true;
  std::unique_lock lk(jobs->mutex);
  return jobs->done_cv.wait_for(lk, timeout, [jobs] { return jobs->database_done; });
}

bool has_autostart_arg(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    // The equals sign is part of the prefix, so "--autostart=1" matches but "--autostarted" does
    // not.
    return a == "--autostart" || a.starts_with("--autostart=");
  });
}

void register_startup_states(App& app, log_policy::LogLevelControl log_level) {
  // The same cell as the log filter's, so a level change reaches the filter.
  app.emplace<log_policy::LogLevelControl>(std::move(log_level));
  app.emplace<engine::EngineState>();
  app.emplace<pending::MediaState>();
  app.emplace<engine::EngineSupervisor>();
  app.emplace<upnp::UpnpState>();
  // These three are shared with their owners and looked up as shared pointers.
  app.emplace<std::shared_ptr<pending::UpdateCancelState>>(
      std::make_shared<pending::UpdateCancelState>());
  app.emplace<std::shared_ptr<pending::DownloadedUpdate>>(
      std::make_shared<pending::DownloadedUpdate>());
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
  app.emplace<pending::RegistrationState>();
  // Posting keeps set-up from blocking on the registration; the job may therefore still be running
  // when app_setup returns.
  asio::post(app.runtime().blocking_pool(), [&app] { seam::native_messaging_register_task(app); });

  // 4. Protocol-handler repair.
  app.runtime().spawn([&app]() -> awaitable<void> {
    seam::protocol_activation_check(app);
    co_return;
  });

  // 5.
  app.emplace<tray::MainWindowState>();

  // 6. The tray gets its two cells directly, so it does not wait for the registration.
  auto tray_state = std::make_shared<tray::TrayMenuState>();
  // The lambda only needs the App, and set-up goes on without awaiting the spawned coroutine.
  app.runtime().spawn([&app]() -> awaitable<void> {
    seam::linux_tray_start(app);
    co_return;
  });
  app.manage(tray_state);

  // 7.
  app.manage(tasks::new_task_service_state(tasks::kDefaultEnginePort, ""));
  app.manage(std::make_shared<config::RuntimeConfigState>(config::new_runtime_config_state()));

  // 8.
  services::register_service_slots(app);
  app.emplace<bt_blocklist::BtPeerBlocklistUpdateState>();
  app.emplace<pending::HttpApiState>();
  app.emplace<downloads::SubmissionGate>();
  app.emplace<remote_file::FilenameProbeState>();
  app.emplace<pending::LinuxNotificationRegistry>();
  app.emplace<services::DeepLinkQueueState>();
  app.emplace<services::ExternalInputQueueState>();
  app.emplace<services::FrontendActionQueueState>();
  app.emplace<LaunchPhaseState>();
  app.emplace<database::DatabaseState>(app.runtime());
  // What the supervisor adds beside its own state (recovery bookkeeping, the
  // engine stop a database reset needs), now that everything it uses exists.
  engine::register_engine_supervisor_hooks(app);

  // 9. Only now: the task needs the database state and the external-input queue.
  auto& jobs = app.emplace<StartupJobs>();
  // The job keeps a reference to the registered StartupJobs, so that state has to stay in place
  // until the job has ended.
  app.runtime().spawn([&app, &jobs]() -> awaitable<void> {
    co_await init_database_task(app);
    // The lock is taken only after the await, so it is never held across a suspension. Setting the
    // flag under it means a waiter cannot miss the change between testing the flag and going to
    // sleep. The flag says that the job ended, not that it succeeded.
    std::lock_guard lk(jobs.mutex);
    jobs.database_done = true;
    jobs.done_cv.notify_all();
  });

  // 10.
  if (auto label = main_window_lookup(app)) restore_main_window_state(app, *label);

  // 11.
  const auto args = app.shell().process_args();
  // Hiding needs both conditions: an autostart launch with autoHideWindow off, or a normal launch
  // with it on, leaves the window to the frontend.
  const bool is_autostart = has_autostart_arg(args);
  const bool auto_hide_window = config::read_bool_preference(app, "autoHideWindow");
  const bool should_hide = is_autostart && auto_hide_window;
  log::info(kTarget, fmt::format("setup: is_autostart={} auto_hide_window={} → should_hide={} "
                                 "(window will {})",
                                 is_autostart, auto_hide_window, should_hide,
                                 should_hide ? "stay hidden" : "be shown by frontend when ready"));
  if (should_hide) {
    // The window is looked up again here, and when there is none the hide step is simply skipped.
    if (auto label = main_window_lookup(app)) {
      (void)app.shell().hide_window(*label);
      log::info(kTarget, "setup: window force-hidden for autostart silent mode");
    }
  }

  // 12.
  geoip::open_geoip_database(app);

  // 13.
  services::route_deep_links(app, services::collect_deep_link_args(args), "startup");
}

}  // namespace kestrune
