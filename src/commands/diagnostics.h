#pragma once
// The diagnostics export: a ZIP archive with the report and the logs, for a
// support request.

#include <string>

#include "app/awaitable.h"
#include "commands/dispatcher.h"

namespace kestrune::commands {

// export_diagnostic_logs { savePath }: writes the archive, replies with its path.
[[nodiscard]] awaitable<Result<nlohmann::json>> export_diagnostic_logs(App& app,
                                                                       std::string save_path);

void register_diagnostics_commands(CommandTable& table);

}  // namespace kestrune::commands
