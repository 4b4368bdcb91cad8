#pragma once
// Showing desktop notifications: the delivery over the shared session bus with
// its registry bookkeeping, the plain title-and-body path of the front end, the
// start notification of downloads that have really begun and the notification
// step of the task lifecycle.
//
//   co_await notifications::notify_task_lifecycle(rt, shell, registry, "task-monitor:complete",
//                                                 view, gid, config);
//   co_await notifications::notify_download_started(rt, shell, registry, config_state,
//                                                   task_state, active_tasks);
//
// A failed notification is logged and never fails its caller's work.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "aria2/model/task.h"
#include "services/config/runtime_config.h"
#include "services/notifications/registry.h"
#include "services/notifications/texts.h"
#include "services/tasks/view.h"

namespace kestrune {
class Shell;
}
namespace kestrune::tasks {
class TaskServiceState;
}

namespace kestrune::notifications {

inline constexpr std::string_view kNotificationLogTarget = "kestrune_lib::services::notification";

struct NotificationRequest {
  std::string title;
  std::string body;
  std::string locale;  // logs only
  NotificationKind kind = NotificationKind::Start;
};

struct NotificationDelivery {
  std::uint32_t id = 0;
  std::size_t registry_size = 0;
  std::size_t retention_limit = kRetentionLimit;
  std::uint64_t ttl_secs = static_cast<std::uint64_t>(kRetentionTtl.count());
  std::size_t pruned_expired = 0;
  std::size_t dropped_over_limit = 0;
};

// Escapes &, < and > for the body-markup subset notification servers render.
[[nodiscard]] std::string escape_notification_markup(std::string_view text);

// Sends one notification on the blocking pool and registers its handle.
[[nodiscard]] awaitable<std::expected<NotificationDelivery, std::string>> show_linux_notification(
    Runtime& runtime, LinuxNotificationRegistry& registry, NotificationRequest request);

// The same, with a delivery error as AppError::Io.
[[nodiscard]] awaitable<Result<void>> deliver_notification(Runtime& runtime,
                                                           LinuxNotificationRegistry& registry,
                                                           NotificationRequest request);

// Trims both texts; a blank one shows nothing and succeeds.
[[nodiscard]] awaitable<Result<void>> show_desktop_notification(Runtime& runtime,
                                                                LinuxNotificationRegistry& registry,
                                                                std::string title,
                                                                std::string body);

// Announces the tasks (in order) whose start is pending and that have really
// begun downloading, in one notification. Called with the active tasks of
// every monitor tick and with the task of each lifecycle event.
awaitable<void> notify_download_started(Runtime& runtime, Shell& shell,
                                        LinuxNotificationRegistry& registry,
                                        const config::RuntimeConfigState& config,
                                        tasks::TaskServiceState& task_service,
                                        std::vector<aria2::Aria2Task> tasks);

// The notification of a lifecycle event ("task-monitor:complete",
// "task-monitor:p2p-download-complete" or "task-monitor:error").
awaitable<void> notify_task_lifecycle(Runtime& runtime, Shell& shell,
                                      LinuxNotificationRegistry& registry, std::string event,
                                      monitor::TaskMonitorView view, std::string gid,
                                      config::RuntimeConfig config);

// The notice that a paused media task waits for the user's choice of content
// ("notification.selection-title" / "notification.selection-body" with the
// task's name); its error is the caller's.
[[nodiscard]] awaitable<Result<void>> notify_selection_required(Runtime& runtime,
                                                                LinuxNotificationRegistry& registry,
                                                                const config::RuntimeConfig& config,
                                                                std::string_view task_name);

void log_notification_delivered(const NotificationDelivery& delivery, NotificationKind kind,
                                std::string_view gid, std::string_view locale, bool webview_alive);

}  // namespace kestrune::notifications
