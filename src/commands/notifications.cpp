/*
 * Shows one desktop notification for the page and answers null once the notification service has
 * reported success.
 */
#include "commands/notifications.h"

#include "app/app.h"
#include "commands/dispatcher.h"
#include "services/notifications/registry.h"
#include "services/notifications/service.h"

namespace kestrune::commands {

namespace {

using nlohmann::json;

// { title: string, body: string } -> null
awaitable<Result<json>> send_app_system_notification(App& app, Args args) {
  // Both texts are required here, whereas the notify command among the page facilities lets the
  // body be left out.
  auto title = args.required<std::string>("title");
  auto body = args.required<std::string>("body");
  auto& registry = require_state<notifications::LinuxNotificationRegistry>(app, args, "registry");
  // The registry is passed by reference across the wait, so it must live until the call has
  // finished.
  auto shown = co_await notifications::show_desktop_notification(app.runtime(), registry,
                                                                 std::move(title), std::move(body));
  if (!shown) co_return fail(shown.error());
  co_return json(nullptr);
}

}  // namespace

void register_notification_commands(CommandTable& table) {
  table.add_async("send_app_system_notification", send_app_system_notification);
}

}  // namespace kestrune::commands
