/*
 * Delivers an action raised outside the page, either as an event to the main window or through a
 * queue the page empties later. Dispatching checks that the window exists and that the queue state
 * reports the page as ready; when either is missing, or the send fails, the action is queued
 * instead. Taking the queue turns its actions into JSON with the same channel and action names as
 * the live event.
 */
#include "services/frontend_action/queue.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/log.h"
#include "services/main_window_request.h"
#include "shell/shell.h"

namespace kestrune::services {

namespace {
constexpr std::string_view kFrontendActionLogTarget = "kestrune_lib::services::frontend_action";
constexpr std::string_view kChannel = "tray-menu-action";
}  // namespace

std::string_view frontend_action_name(FrontendAction action) {
  return action == FrontendAction::NewTask ? "new-task" : "show-downloads";
}

void dispatch_frontend_action(App& app, FrontendAction action, std::string_view source) {
  const auto name = frontend_action_name(action);
  const bool window_alive = app.shell().window_exists(kMainWindowLabel);
  auto* ready_queue = app.state<FrontendActionQueueState>();
  // A queue state that is not registered counts as a page that is not ready.
  const bool ready = ready_queue != nullptr && queue_frontend_ready(*ready_queue);
  log::info(kFrontendActionLogTarget,
            fmt::format("frontend_action:dispatch source={} channel={} action={} "
                        "window_alive={} frontend_ready={}",
                        source, kChannel, name, window_alive, ready));

  if (window_alive && ready) {
    request_main_window(app, source, true);
    auto emitted = app.shell().emit_to(kMainWindowLabel, kChannel, std::string(name));
    if (emitted) return;
    // A failed send does not return: control falls through to the queue below, and the window is
    // asked for a second time.
    log::warn(kFrontendActionLogTarget,
              fmt::format("frontend_action:emit-failed source={} channel={} action={} "
                          "error={}",
                          source, kChannel, name, format_app_error(emitted.error())));
  }

  if (auto* queue = app.state<FrontendActionQueueState>()) {
    auto guard = queue->lock();
    guard->pending.push_back(action);
    // The push has already happened, so a poisoned lock loses no action; it only turns the log
    // line into a warning.
    if (guard.poisoned()) {
      log::warn(kFrontendActionLogTarget,
                fmt::format("frontend_action:queued-after-poison source={} pending={}", source,
                            guard->pending.size()));
    } else {
      log::info(kFrontendActionLogTarget, fmt::format("frontend_action:queued source={} pending={}",
                                                      source, guard->pending.size()));
    }
  } else {
    log::error(kFrontendActionLogTarget,
               fmt::format("frontend_action:queue-unavailable source={}", source));
  }
  // Also reached when no queue state is registered, so the window comes forward even if the action
  // itself could not be kept.
  request_main_window(app, source, true);
}

void mark_frontend_actions_unready(App& app) {
  mark_queue_unready<FrontendActionQueueState>(app);
}

nlohmann::json take_pending_frontend_actions(FrontendActionQueueState& queue) {
  auto taken = take_pending_items(queue);
  nlohmann::json out = nlohmann::json::array();
  for (auto a : taken.items) {
    out.push_back({{"channel", kChannel}, {"action", frontend_action_name(a)}});
  }
  return out;
}

}  // namespace kestrune::services
