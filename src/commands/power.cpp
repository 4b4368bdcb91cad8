/*
 * Adds the two handlers that start a power-off and cancel pending ones. Both answer null on
 * success, and a failed power-off comes back as the command's error.
 */
#include "commands/power.h"

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/log.h"
#include "commands/dispatcher.h"
#include "services/power/shutdown.h"

namespace kestrune::commands {

namespace power = services::power;

void register_power_commands(CommandTable& table) {
  table.add_async("system_shutdown", [](App& app, Args) -> awaitable<Result<nlohmann::json>> {
    log::info(power::kPowerCommandsLogTarget, "power: initiating system shutdown");
    auto done = co_await power::power_off_system(app);
    if (!done) co_return fail(done.error());
    co_return nlohmann::json(nullptr);
  });
  table.add_sync("cancel_shutdown", [](App& app, const Args&) -> Result<nlohmann::json> {
    log::info(power::kPowerCommandsLogTarget, "power: shutdown cancelled by user");
    // The managed value is itself a shared_ptr, so the lookup and the pointer are both tested; if
    // either is null there is nothing to cancel and the command still succeeds.
    if (auto* holder = app.state<std::shared_ptr<power::ShutdownCancelState>>();
        holder != nullptr && *holder) {
      power::cancel_power_off_requests(**holder);
    }
    return nlohmann::json(nullptr);
  });
}

}  // namespace kestrune::commands
