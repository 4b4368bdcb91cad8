/*
 * Decides whether a download event deserves a desktop notification, then builds, sends and logs
 * it. The paths for started downloads, lifecycle events and content selection take their texts
 * from the locale catalogue and meet in show_linux_notification(), which makes the bus call on the
 * blocking pool and then stores the returned handle in the registry, so that a click on it can be
 * recognised. Delivery errors travel as values: the start and lifecycle paths log them and end,
 * the others hand them to their caller.
 */
#include "services/notifications/service.h"

#include <fmt/format.h>

#include "app/log.h"
#include "app/runtime.h"
#include "services/tasks/policy.h"
#include "services/tasks/task_service.h"
#include "shell/shell.h"

namespace kestrune::notifications {

namespace {

// Gives the type name used in the log lines. An unknown event comes back unchanged as a view of
// the argument, so the caller's string must outlive the result.
std::string_view kind_for_event(std::string_view event) {
  if (event == "task-monitor:complete") return notification_kind_name(NotificationKind::Complete);
  if (event == "task-monitor:p2p-download-complete") {
    return notification_kind_name(NotificationKind::P2pDownloadComplete);
  }
  if (event == "task-monitor:error") return notification_kind_name(NotificationKind::Error);
  return event;
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  for (auto item : list) {
    if (v == item) return true;
  }
  return false;
}

// The part of the start checks that needs no lock: has the download really begun?
bool ready_to_announce_ignoring_hidden(const aria2::Aria2Task& task) {
  if (task.status != "active" && task.status != "complete") return false;
  if (task.bittorrent) {
    const auto& bt = *task.bittorrent;
    if (!bt.info && bt.state && one_of(*bt.state, {"adding", "downloadingMetadata"})) return false;
    // A torrent without its info is held back whatever its state says, since its real name and
    // files are not known yet.
    if (!bt.info) return false;
    // An absent selection state counts like "none"; with another value the torrent is still held
    // back.
    if (bt.file_selection_state && *bt.file_selection_state != "none") return false;
  }
  if (task.media &&
      !one_of(task.media->state, {"complete", "recording", "finalizing", "downloading"})) {
    return false;
  }
  return true;
}

}  // namespace

// Works in one pass over the input, so an ampersand that already begins an entity is escaped
// again. Apply it once per text, right before sending.
std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

awaitable<std::expected<NotificationDelivery, std::string>> show_linux_notification(
    Runtime& runtime, LinuxNotificationRegistry& registry, NotificationRequest request) {
  // The job on the pool holds only this pointer, so the registry must outlive the awaited call.
  // The two texts are moved into the job and need nothing from this frame.
  auto* reg = &registry;
  auto send = [reg, title = std::move(request.title), body = std::move(request.body)] {
    // The first call may have to open the bus connection, which is why it happens inside the pool
    // job and not in the coroutine itself.
    auto& bus = reg->bus();
    // Servers that render body markup would read a task name like "<b>" as a tag.
    const std::string shown = bus.body_markup() ? escape_notification_markup(body) : body;
    // Only the body is escaped; the title goes out as it is.
    return bus.notify(title, shown);
  };
  auto sent = co_await runtime.run_blocking(std::move(send));
  if (!sent) co_return std::unexpected(sent.error());
  NotificationDelivery delivery;
  // The id is read before the handle is moved into the registry on the next line.
  delivery.id = sent->id;
  const auto inserted = registry.insert(std::move(*sent));
  delivery.registry_size = inserted.registry_size;
  delivery.pruned_expired = inserted.pruned_expired;
  delivery.dropped_over_limit = inserted.dropped_over_limit;
  co_return delivery;
}

awaitable<Result<void>> deliver_notification(Runtime& runtime, LinuxNotificationRegistry& registry,
                                             NotificationRequest request) {
  auto shown = co_await show_linux_notification(runtime, registry, std::move(request));
  if (!shown) co_return fail(AppError::io(shown.error()));
  co_return Result<void>{};
}

awaitable<Result<void>> show_desktop_notification(Runtime& runtime,
                                                  LinuxNotificationRegistry& registry,
                                                  std::string title, std::string body) {
  // This path has no locale or kind of its own, so it fills in the default locale and Start.
  NotificationRequest request{trim_whitespace(title), trim_whitespace(body),
                              std::string(kDefaultLocale), NotificationKind::Start};
  if (request.title.empty() || request.body.empty()) co_return Result<void>{};
  co_return co_await deliver_notification(runtime, registry, std::move(request));
}

awaitable<void> notify_download_started(Runtime& runtime, Shell& shell,
                                        LinuxNotificationRegistry& registry,
                                        const config::RuntimeConfigState& config,
                                        tasks::TaskServiceState& task_service,
                                        std::vector<aria2::Aria2Task> tasks) {
  std::vector<std::string> names;
  for (const auto& task : tasks) {
    // A failed or removed task has its gid taken with the answer ignored, so it never joins the
    // names to announce.
    if (task.status == "error" || task.status == "removed") {
      (void)co_await tasks::policy_take_gid(task_service.policy, task.gid);
      continue;
    }
    if (task.status != "active" && task.status != "complete") continue;
    // ready_to_announce_ignoring_hidden() would refuse these torrents too; testing here spares the
    // awaited lookup of hidden tasks.
    if (task.bittorrent && !task.bittorrent->info && task.bittorrent->state &&
        one_of(*task.bittorrent->state, {"adding", "downloadingMetadata"})) {
      continue;
    }
    const bool hidden = co_await tasks::is_hidden_task(task_service.policy, task.gid);
    if (hidden) continue;
    if (!ready_to_announce_ignoring_hidden(task)) continue;
    // Taking the gid comes last on purpose. A task that is hidden or not ready leaves the loop
    // before this point with its gid untouched, so a later call can still announce it; taken
    // earlier, its start would be used up without a notification.
    const bool pending = co_await tasks::policy_take_gid(task_service.policy, task.gid);
    if (pending) names.push_back(monitor::monitor_task_view(task).name);
  }
  if (names.empty()) co_return;

  const auto snapshot = co_await config::runtime_config_snapshot(config);
  // The gids taken in the loop are not put back when no text results, so these starts are not kept
  // for later.
  auto text = start_notification_text(names, snapshot);
  if (!text) {
    log::debug(kNotificationLogTarget, "notification:skip reason=preference-disabled type=Start");
    co_return;
  }
  // Kept apart from the request, which is moved into the delivery, because the log line at the end
  // needs both.
  const auto kind = text->kind;
  const auto locale = text->locale;
  NotificationRequest request{std::move(text->title), std::move(text->body), locale, kind};
  auto delivered = co_await deliver_notification(runtime, registry, std::move(request));
  if (!delivered) {
    log::warn(kNotificationLogTarget,
              fmt::format("notification:start-failed error={}", delivered.error().to_string()));
    co_return;
  }
  const bool alive = shell.window_exists(kMainWindowLabel);
  log::debug(kNotificationLogTarget,
             fmt::format("notification:submitted type={} locale={} webview_alive={}",
                         notification_kind_name(kind), locale, alive));
}

// Reads only the locale from the configuration: the notification switches are not consulted, so
// this notice appears even when they are off. Texts that turn out blank show nothing and still
// count as success.
awaitable<Result<void>> notify_selection_required(Runtime& runtime,
                                                  LinuxNotificationRegistry& registry,
                                                  const config::RuntimeConfig& config,
                                                  std::string_view task_name) {
  const auto locale = notification_locale(config.locale);
  const TextArgs args{{"task_name", std::string(task_name)}};
  auto title = notification_text(locale, "notification.selection-title");
  auto body = notification_text(locale, "notification.selection-body", args);
  co_return co_await show_desktop_notification(runtime, registry, std::move(title),
                                               std::move(body));
}

awaitable<void> notify_task_lifecycle(Runtime& runtime, Shell& shell,
                                      LinuxNotificationRegistry& registry, std::string event,
                                      monitor::TaskMonitorView view, std::string gid,
                                      config::RuntimeConfig config) {
  // May be a view into event. That is sound across the awaits below because event is taken by
  // value and lives in the coroutine frame.
  const auto type = kind_for_event(event);
  auto text = lifecycle_notification_text(event, view, config);
  if (!text) {
    log::debug(
        kNotificationLogTarget,
        fmt::format("notification:skip reason=preference-disabled type={} gid={}", type, gid));
    co_return;
  }
  // Must come before the title is moved into the request. The {:?} format quotes the title and
  // escapes control characters, so a line break in a task name cannot split the log entry.
  log::debug(kNotificationLogTarget,
             fmt::format("notification:send-start type={} gid={} locale={} title={:?}", type, gid,
                         text->locale, text->title));
  const auto kind = text->kind;
  const auto locale = text->locale;
  NotificationRequest request{std::move(text->title), std::move(text->body), locale, kind};
  // Calls the lower-level function instead of deliver_notification(), which drops the delivery
  // record that the closing log line prints.
  auto shown = co_await show_linux_notification(runtime, registry, std::move(request));
  if (!shown) {
    log::warn(kNotificationLogTarget,
              fmt::format("notification:failed type={} gid={} locale={} error={}", type, gid,
                          locale, shown.error()));
    co_return;
  }
  const bool alive = shell.window_exists(kMainWindowLabel);
  log_notification_delivered(*shown, kind, gid, locale, alive);
}

// Limit and lifetime are printed from the record's defaults, which mirror the registry constants;
// urgency and retained are fixed words in the format, not values read from the delivery.
void log_notification_delivered(const NotificationDelivery& d, NotificationKind kind,
                                std::string_view gid, std::string_view locale, bool webview_alive) {
  log::info(kNotificationLogTarget,
            fmt::format("notification:delivered platform=linux id={} type={} gid={} locale={} "
                        "webview_alive={} app_name={} icon={} desktop_entry={} urgency=normal "
                        "retained=true registry_size={} retention_limit={} ttl_secs={} "
                        "pruned_expired={} dropped_over_limit={}",
                        d.id, notification_kind_name(kind), gid, locale, webview_alive,
                        kNotifyAppName, kNotifyIcon, kNotifyDesktopEntry, d.registry_size,
                        d.retention_limit, d.ttl_secs, d.pruned_expired, d.dropped_over_limit));
}

}  // namespace kestrune::notifications
