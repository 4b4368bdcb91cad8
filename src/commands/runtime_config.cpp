/*
 * Loads the stored preferences and passes them to the runtime configuration state, both as a
 * command and as a function other code can await directly. The command handler only finds the
 * state and maps success to null.
 */
#include "commands/runtime_config.h"

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "commands/dispatcher.h"
#include "services/config/preferences.h"
#include "services/config/runtime_config.h"
#include "services/config/store.h"

namespace kestrune::commands {

// The state is held by reference across the co_await, so it must outlive the refresh.
awaitable<Result<void>> refresh_runtime_config(App& app, const config::RuntimeConfigState& state) {
  auto store = config::open_store(app, config::kConfigStore);
  // Each failure returns at once, so the state is not touched unless both the store and its
  // preferences were found.
  if (!store) co_return fail(AppError::store("Failed to open config store: " + store.error()));
  auto prefs = config::preferences_store(**store);
  if (!prefs) co_return fail(AppError::store("No preferences key in config store"));
  auto refreshed = co_await config::refresh_runtime_config_state(state, std::move(*prefs));
  if (!refreshed) co_return fail(AppError::store(refreshed.error()));
  co_return Result<void>{};
}

void register_runtime_config_commands(CommandTable& table) {
  table.add_async("refresh_runtime_config",
                  [](App& app, Args args) -> awaitable<Result<nlohmann::json>> {
                    auto& state = require_state<config::RuntimeConfigState>(app, args, "state");
                    auto refreshed = co_await refresh_runtime_config(app, state);
                    if (!refreshed) co_return fail(refreshed.error());
                    co_return nlohmann::json(nullptr);
                  });
}

}  // namespace kestrune::commands
