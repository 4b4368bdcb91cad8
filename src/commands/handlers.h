#pragma once
// Protocol and file-type handler registration as the front end, start-up and
// the diagnostics export use it: the commands set_default_protocol_client,
// get_association_status and open_default_apps_settings, the start-up repair
// of the kestrune scheme, and the registration report. The desktop work runs
// on the blocking pool under the registration lock.

#include <nlohmann/json_fwd.hpp>

#include "app/app.h"
#include "app/awaitable.h"
#include "app/error.h"
#include "commands/dispatcher.h"

namespace kestrune::commands {

inline constexpr std::string_view kProtocolTarget = "kestrune_lib::commands::protocol";

void register_handler_commands(CommandTable& table);

// Makes this program the default for one of the five protocol names.
[[nodiscard]] awaitable<Result<void>> register_protocol_handlers(App& app, std::string protocol);

// Spawned once per start: when another application or none handles kestrune
// links, registers this program for that scheme (the other four are never
// touched). Reports only through the log.
awaitable<void> protocol_activation_check(App& app);

// The read-only registration report of the diagnostics export.
[[nodiscard]] awaitable<Result<nlohmann::json>> inspect_registration(App& app);

}  // namespace kestrune::commands
