/*
 * Turns one engine WebSocket frame into a gid and an event kind, then carries out the reaction to
 * it. `parse_aria2_notification` only decodes; `handle_aria2_notification` looks up whether the
 * task is hidden and branches on the kind. A start publishes a task change, a pause goes through
 * `pause_steps`, and a finishing kind becomes a life-cycle tag plus a fresh engine status. That
 * pair goes to the media runtime for a hidden task and to `process_task_lifecycle` for the others.
 */
#include "services/events/notification.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/log.h"
#include "services/config/runtime_config.h"
#include "services/media/runtime.h"
#include "services/monitor/lifecycle.h"
#include "services/notifications/service.h"
#include "services/tasks/history_record.h"
#include "services/tasks/policy.h"
#include "services/tasks/task_service.h"
#include "services/tasks/view.h"
#include "shell/shell.h"

namespace kestrune::services::events {
namespace {

// The match is exact and case-sensitive. An unknown method gives nothing, which makes the parser
// drop the whole frame.
std::optional<Aria2EventKind> kind_of(std::string_view method) {
  if (method == "aria2.onDownloadStart") return Aria2EventKind::DownloadStart;
  if (method == "aria2.onDownloadPause") return Aria2EventKind::DownloadPause;
  if (method == "aria2.onDownloadComplete") return Aria2EventKind::DownloadComplete;
  if (method == "aria2.onDownloadError") return Aria2EventKind::DownloadError;
  if (method == "aria2.onBtDownloadComplete") return Aria2EventKind::BtDownloadComplete;
  return std::nullopt;
}

// A failed emit is only logged, so the selection notification below is still attempted; a failed
// status query ends the steps with its error.
awaitable<Result<void>> pause_steps(App& app, tasks::TaskServiceState& tasks, std::string gid) {
  const bool media = co_await tasks::is_media_task(tasks.policy, gid);
  if (media) co_return Result<void>{};
  if (auto emitted = emit_download_pause_event(app.shell(), gid); !emitted) {
    log::warn(kEventsLogTarget,
              "aria2_events: failed to emit download pause: " + emitted.error().to_string());
  }
  // The window shell offers no focus query: the main window counts as not focused.
  auto status = co_await tasks::tell_status(tasks, gid);
  if (!status) co_return fail(status.error());
  // This looks at the status itself, not at `is_media_task`: a task that passed the first test
  // goes on only if its status carries media data in this one state.
  if (!status->media || status->media->state != "awaiting-selection") co_return Result<void>{};
  // The defaults decide when no configuration state is registered.
  config::RuntimeConfig config = config::runtime_config_default();
  if (auto* state = app.state<config::RuntimeConfigState>()) {
    config = co_await config::runtime_config_snapshot(*state);
  }
  if (!config.task_notification) co_return Result<void>{};
  // The local shared pointer keeps the registry alive while the notification call is suspended.
  auto registry = app.state_ptr<notifications::LinuxNotificationRegistry>();
  if (!registry) co_return Result<void>{};
  co_return co_await notifications::notify_selection_required(app.runtime(), *registry, config,
                                                              monitor::task_display_name(*status));
}

}  // namespace

// Example: a text frame {"method":"aria2.onDownloadPause","params":[{"gid":"a1"}]} gives gid a1
// and DownloadPause.
std::optional<Aria2Notification> parse_aria2_notification(std::string_view frame, bool is_text) {
  if (!is_text) return std::nullopt;
  // Each of the two members at most once at the top level.
  int method_seen = 0;
  int params_seen = 0;
  // The parsed object keeps one value per key, so repeats must be counted during parsing.
  // Top-level keys arrive at depth 1; a "method" inside an element of "params" arrives at depth 3
  // and is not counted.
  nlohmann::json::parser_callback_t count_members =
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (key == "method") ++method_seen;
          if (key == "params") ++params_seen;
        }
        // Returning false would drop the value from the parsed result.
        return true;
      };
  // With exceptions turned off, malformed JSON comes back as a discarded value.
  auto value = nlohmann::json::parse(frame, count_members, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  // Must precede the lookups below: `operator[]` on a mutable object would insert null for a
  // missing key.
  if (method_seen != 1 || params_seen != 1) return std::nullopt;
  const auto& method = value["method"];
  const auto& params = value["params"];
  if (!method.is_string() || !params.is_array()) return std::nullopt;
  // One malformed element rejects the frame, although only the first gid is used.
  for (const auto& element : params) {
    if (!element.is_object() || !element.contains("gid") || !element["gid"].is_string()) {
      return std::nullopt;
    }
  }
  auto kind = kind_of(method.get_ref<const std::string&>());
  // An empty array passes the loop above, so it is refused here before `params[0]` is read.
  if (!kind || params.empty()) return std::nullopt;
  return Aria2Notification{params[0]["gid"].get<std::string>(), *kind};
}

std::string_view lifecycle_tag_for(Aria2EventKind kind) {
  switch (kind) {
    case Aria2EventKind::DownloadComplete:
      return monitor::kTagComplete;
    case Aria2EventKind::DownloadError:
      return monitor::kTagError;
    case Aria2EventKind::BtDownloadComplete:
      return monitor::kTagP2pDownloadComplete;
    case Aria2EventKind::DownloadStart:
    case Aria2EventKind::DownloadPause:
      break;
  }
  return {};
}

awaitable<Result<void>> defer_media_lifecycle_event(App& app, tasks::TaskServiceState& tasks,
                                                    std::string gid, std::string_view tag) {
  // Read without initialising: before the media runtime exists nothing holds
  // the event back, and it is dropped without an error.
  auto* state = app.state<media::MediaState>();
  // Holding the shared pointer keeps the runtime alive across both awaits below.
  std::shared_ptr<media::MediaRuntime> runtime = state ? state->runtime() : nullptr;
  if (!runtime) co_return Result<void>{};
  auto status = co_await tasks::tell_status(tasks, gid);
  if (!status) co_return fail(status.error());
  // The event gets its own copy of the tag, so it does not depend on the caller's view.
  media::DeferredLifecycleEvent event{std::string(tag), std::move(*status)};
  co_await media::defer_lifecycle_event(*runtime, std::move(gid), std::move(event));
  co_return Result<void>{};
}

awaitable<Result<void>> handle_aria2_notification(App& app, tasks::TaskServiceState& tasks,
                                                  std::string gid, Aria2EventKind kind) {
  const bool hidden = co_await tasks::is_hidden_task(tasks.policy, gid);
  switch (kind) {
    case Aria2EventKind::DownloadStart:
      // The start right after an add was announced by the submission.
      if (!tasks::take_add_announced(tasks.policy, gid) && !hidden) {
        tasks::publish_task_change(app.shell(), gid);
      }
      co_return Result<void>{};
    case Aria2EventKind::DownloadPause:
      // A task paused before it started: its next start is news.
      (void)tasks::take_add_announced(tasks.policy, gid);
      if (hidden) co_return Result<void>{};
      co_return co_await pause_steps(app, tasks, std::move(gid));
    case Aria2EventKind::DownloadComplete:
    case Aria2EventKind::DownloadError:
    case Aria2EventKind::BtDownloadComplete:
      break;
  }
  (void)tasks::take_add_announced(tasks.policy, gid);
  const std::string_view tag = lifecycle_tag_for(kind);
  // Example: DownloadError on a hidden task is deferred with `kTagError`, and the normal
  // life-cycle handling below is not entered.
  if (hidden) co_return co_await defer_media_lifecycle_event(app, tasks, std::move(gid), tag);
  auto status = co_await tasks::tell_status(tasks, gid);
  if (!status) co_return fail(status.error());
  std::string lifecycle_tag(tag);
  monitor::LifecycleStates states = monitor::lifecycle_states(app);
  co_return co_await monitor::process_task_lifecycle(std::move(states), std::move(*status),
                                                     std::move(lifecycle_tag), true);
}

}  // namespace kestrune::services::events
