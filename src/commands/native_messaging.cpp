/*
 * Builds the native messaging status report on the blocking pool and returns it to the page as it
 * is.
 */
#include "commands/native_messaging.h"

#include "app/app.h"
#include "app/runtime.h"
#include "commands/dispatcher.h"
#include "services/native_messaging/status.h"
#include "shell/shell.h"

namespace kestrune::commands {

namespace {

using nlohmann::json;

// no arguments -> the status report
awaitable<Result<json>> native_messaging_status(App& app, Args) {
  // The pointer may be null and is passed on like that. It is captured without ownership, so the
  // state has to outlive the task.
  const auto* state = app.state<native_messaging::RegistrationState>();
  auto env = native_messaging::registration_environment(app.shell());
  // The environment is taken from the shell beforehand and moved in, so the task does not touch
  // the app.
  auto build = [state, env = std::move(env)] {
    return native_messaging::native_messaging_status_task(state, env);
  };
  json report = co_await app.runtime().run_blocking(std::move(build));
  co_return report;
}

}  // namespace

void register_native_messaging_commands(CommandTable& table) {
  table.add_async("native_messaging_status", native_messaging_status);
}

}  // namespace kestrune::commands
