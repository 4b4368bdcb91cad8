/*
 * Carries out what the user does in the tray: bringing the window forward, queueing a frontend
 * action, pausing or resuming tasks, or exiting. The menu handler picks the action by item id and
 * hands the two task actions to the runtime as coroutines, so the calling thread does not wait for
 * them. The coroutines look up their state themselves and end quietly when the task service is not
 * managed. Their errors stop at a log line, because the handler has no result to return.
 */
#include "tray/menu.h"

#include <fmt/format.h>

#include <optional>

#include "app/error.h"
#include "app/log.h"
#include "app/runtime.h"
#include "database/history_db.h"
#include "services/frontend_action/queue.h"
#include "services/main_window_request.h"
#include "services/tasks/pause.h"
#include "services/tasks/task_service.h"
#include "shell/shell.h"
#include "tray/state.h"

namespace kestrune::tray {

awaitable<void> tray_pause_all_task(App& app) {
  auto* tasks = app.state<tasks::TaskServiceState>();
  if (tasks == nullptr) co_return;
  // Left empty to select every task; as a local it lives in the coroutine frame and so outlasts
  // the suspension below.
  std::optional<std::string> every_task;
  auto* history = app.state<database::DatabaseState>();
  auto pausing = tasks::pause_tasks(history, *tasks, every_task, true);
  auto paused = co_await std::move(pausing);
  if (!paused) {
    log::warn(kTrayTarget,
              fmt::format("tray:pause-all failed: {}", format_app_error(paused.error())));
  }
}

awaitable<void> tray_resume_all_task(App& app) {
  auto* tasks = app.state<tasks::TaskServiceState>();
  if (tasks == nullptr) co_return;
  auto* history = app.state<database::DatabaseState>();
  // Tasks held back are not an error: they come back in the blocked count beside the resumed ones.
  auto resuming = tasks::resume_eligible_tasks(history, *tasks);
  auto resumed = co_await std::move(resuming);
  if (!resumed) {
    log::warn(kTrayTarget,
              fmt::format("tray:resume-all failed: {}", format_app_error(resumed.error())));
    co_return;
  }
  log::info(kTrayTarget, fmt::format("tray:resume-all resumed={} blocked={}", resumed->resumed,
                                     resumed->blocked));
}

// The ids must match those in kTrayMenu; one changed on one side alone falls through every branch
// without a log line.
void tray_menu_event(App& app, std::string_view id) {
  if (id == "show") {
    log::info(kTrayTarget, "tray:menu-show — showing main window");
    services::request_main_window(app, "tray-menu-show", true);
  } else if (id == "tray-new-task") {
    log::info(kTrayTarget, "tray:new-task — dispatching frontend action");
    services::dispatch_frontend_action(app, services::FrontendAction::NewTask, "tray-new-task");
  } else if (id == "tray-pause-all") {
    log::info(kTrayTarget, "tray:pause-all — calling aria2 directly");
    // The coroutine keeps a reference to app, so app must outlive the spawned task.
    app.runtime().spawn(tray_pause_all_task(app));
  } else if (id == "tray-resume-all") {
    log::info(kTrayTarget, "tray:resume-all — calling aria2 directly");
    app.runtime().spawn(tray_resume_all_task(app));
  } else if (id == "tray-quit") {
    log::info(kTrayTarget, "tray:quit — exiting app");
    // An exit with a code is never turned into hiding to the tray.
    app.shell().exit(0);
  }
}

void tray_activate(App& app) {
  services::request_main_window(app, "tray-activate", true);
}

void tray_watcher_offline(App& app, std::string_view reason) {
  log::warn(kTrayTarget, fmt::format("tray:watcher-offline reason={}", reason));
  services::request_main_window(app, "tray-watcher-offline", true);
}

}  // namespace kestrune::tray
