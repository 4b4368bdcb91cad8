#pragma once
// The command that refreshes the runtime configuration snapshot from config.json.

#include "app/awaitable.h"
#include "app/error.h"

namespace kestrune {
class App;
}

namespace kestrune::config {
class RuntimeConfigState;
}

namespace kestrune::commands {

class CommandTable;

void register_runtime_config_commands(CommandTable& table);

// Re-reads the preferences and replaces the snapshot; Store errors
// "Failed to open config store: {}", "No preferences key in config store",
// "Failed to parse runtime config: {}".
[[nodiscard]] awaitable<Result<void>> refresh_runtime_config(
    App& app, const config::RuntimeConfigState& state);

}  // namespace kestrune::commands
