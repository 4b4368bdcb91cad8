/*
 * Changes the level of the running application's log at the page's request and records the change
 * in that log.
 */
#include "commands/logging.h"

#include <nlohmann/json.hpp>

#include "app/log.h"

namespace kestrune::commands {

Result<nlohmann::json> set_app_log_level(log_policy::LogLevelControl& control,
                                         const std::string& level) {
  // Parsing comes first, so an unknown level name is refused and the current level stays as it
  // was.
  const auto parsed = log_policy::parse_user_level(level);
  if (!parsed) return fail(AppError::store("Invalid Kestrune log level: " + level));
  control.set_level(*parsed);
  // Written only when the new level admits info.
  log::info("logging", "log_level_changed",
            {{"level", std::string(log_policy::level_name(*parsed))}});
  return nlohmann::json(nullptr);
}

void register_logging_commands(CommandTable& table) {
  table.add_sync("set_app_log_level", [](App& app, const Args& args) -> Result<nlohmann::json> {
    // The level control is looked up before the argument is read, so a missing control is reported
    // first.
    auto& control = require_state<log_policy::LogLevelControl>(app, args, "state");
    return set_app_log_level(control, args.required<std::string>("level"));
  });
}

}  // namespace kestrune::commands
