#pragma once
// The engine life-cycle commands: ensure running, restart, stop, cancel,
// recover runtime state, and the supervisor's current snapshot.

#include "commands/dispatcher.h"
#include "engine/state.h"

namespace kestrune::commands {

[[nodiscard]] awaitable<Result<nlohmann::json>> engine_ensure_running(App& app,
                                                                      engine::RestartCause cause);
[[nodiscard]] awaitable<Result<nlohmann::json>> engine_restart(App& app,
                                                               engine::RestartCause cause);
[[nodiscard]] awaitable<Result<nlohmann::json>> engine_stop(App& app, engine::RestartCause cause);
[[nodiscard]] awaitable<Result<nlohmann::json>> engine_cancel(App& app);
[[nodiscard]] awaitable<Result<nlohmann::json>> engine_recover_runtime_state(App& app);
[[nodiscard]] Result<nlohmann::json> engine_supervisor_state(App& app);

void register_engine_commands(CommandTable& table);

}  // namespace kestrune::commands
