/*
 * Looks up the notification registry in the App and passes a start, life-cycle or selection notice
 * on to the notifications service. A missing registry turns a call into a quiet no-op, so callers
 * need not check for one first. The functions are coroutines that hold references and string
 * views, which must stay valid until the awaited call has ended.
 */
#include "services/monitor/notification_hooks.h"

#include "app/app.h"
#include "services/config/runtime_config.h"
#include "services/notifications/registry.h"
#include "services/notifications/service.h"
#include "services/notifications/texts.h"
#include "services/tasks/view.h"

namespace kestrune::monitor {

awaitable<void> notify_download_started(App& app, tasks::TaskServiceState& tasks,
                                        std::vector<aria2::Aria2Task> active) {
  auto registry = app.state_ptr<notifications::LinuxNotificationRegistry>();
  auto config = app.state_ptr<config::RuntimeConfigState>();
  // The config state is needed too, because this caller hands over no config of its own.
  if (!registry || !config) co_return;
  co_await notifications::notify_download_started(app.runtime(), app.shell(), *registry, *config,
                                                  tasks, std::move(active));
}

awaitable<void> notify_task_lifecycle(App& app, std::string_view tag, const TaskMonitorView& view,
                                      std::string_view gid, const config::RuntimeConfig& config) {
  auto registry = app.state_ptr<notifications::LinuxNotificationRegistry>();
  if (!registry) co_return;
  // The views are copied into strings that last until the awaited call is done.
  co_await notifications::notify_task_lifecycle(app.runtime(), app.shell(), *registry,
                                                std::string(tag), view, std::string(gid), config);
}

awaitable<Result<void>> notify_selection_required(App& app, const config::RuntimeConfig& config,
                                                  std::string_view task_name) {
  auto registry = app.state_ptr<notifications::LinuxNotificationRegistry>();
  // No registry counts as success; an error comes from the attempt to show the notice.
  if (!registry) co_return Result<void>{};
  const auto locale = notifications::notification_locale(config.locale);
  const notifications::TextArgs args{{"task_name", std::string(task_name)}};
  auto title = notifications::notification_text(locale, "notification.selection-title");
  auto body = notifications::notification_text(locale, "notification.selection-body", args);
  co_return co_await notifications::show_desktop_notification(app.runtime(), *registry,
                                                              std::move(title), std::move(body));
}

}  // namespace kestrune::monitor
