#pragma once
// Configuration commands: factory reset, replacing the user's engine options,
// the settings backup file, and where the engine configuration lives.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "app/error.h"

namespace kestrune {
class App;
}

namespace kestrune::commands {

class CommandTable;

void register_config_commands(CommandTable& table);

// The command bodies, callable without the dispatcher.
[[nodiscard]] Result<void> factory_reset(App& app);
[[nodiscard]] Result<void> replace_system_config(App& app, const nlohmann::json& config);
[[nodiscard]] Result<void> write_settings_backup_file(const std::filesystem::path& path,
                                                      const std::string& content);
[[nodiscard]] Result<std::string> read_settings_backup_file(const std::filesystem::path& path);
[[nodiscard]] Result<std::string> get_engine_conf_path(App& app);

}  // namespace kestrune::commands
