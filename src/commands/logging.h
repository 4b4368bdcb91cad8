#pragma once
// Commands that change the application log at run time.

#include "app/log_policy.h"
#include "commands/dispatcher.h"

namespace kestrune::commands {

// set_app_log_level { level: "error" | "warn" | "info" | "debug" }
[[nodiscard]] Result<nlohmann::json> set_app_log_level(log_policy::LogLevelControl& control,
                                                       const std::string& level);

void register_logging_commands(CommandTable& table);

}  // namespace kestrune::commands
