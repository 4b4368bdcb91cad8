/*
 * Opens the state database, reads its schema version, and resets it. The reset depends on its
 * order: resolve the data directory, stop the engine, close the database, delete its files, then
 * restart the application. A failed step that reports an error ends the reset there, so the
 * restart comes only after the files are gone.
 */
#include "commands/database.h"

#include <fmt/format.h>

#include "app/app.h"
#include "app/log.h"
#include "commands/dispatcher.h"
#include "database/history_db.h"
#include "engine/supervisor.h"
#include "shell/shell.h"

namespace kestrune::commands {

namespace {

using database::DatabaseState;
using nlohmann::json;

awaitable<Result<json>> database_initialize(App& app, Args /*args*/) {
  auto opened = co_await database::open_database_state(app);
  if (!opened) co_return fail(opened.error());
  co_return json(nullptr);
}

awaitable<Result<json>> database_schema_version(App& app, Args args) {
  auto& state = require_state<DatabaseState>(app, args, "database");
  auto version = co_await database::with_database(
      state, [](database::Connection& c) { return database::read_schema_version(c); });
  if (!version) co_return fail(version.error());
  co_return json(*version);
}

awaitable<Result<json>> database_reset(App& app, Args args) {
  auto& state = require_state<DatabaseState>(app, args, "database");
  auto directory = app.shell().app_data_dir();
  // Checked before anything is stopped: without a data directory the command fails while engine
  // and database are still running.
  if (!directory) co_return fail(AppError::io(directory.error().text()));

  // The engine goes first: nothing is deleted while it may still report in.
  // A stop for a relaunch: graceful, with cause appRelaunch.
  auto* supervisor = app.state<engine::EngineSupervisor>();
  if (supervisor == nullptr) co_return fail(AppError::engine("EngineSupervisor is not managed"));
  auto stopped = co_await engine::engine_request_stop(*supervisor, app,
                                                      engine::RestartCause::AppRelaunch, false);
  if (!stopped) co_return fail(stopped.error());

  // The connection must be closed before its files go, or it would keep working on deleted files.
  co_await database::close_database_state(state);

  // Capturing directory by reference works because this frame stays suspended, with directory
  // alive, until the removal has finished.
  auto remove = [&directory] { return database::remove_database_files(*directory); };
  auto removed = co_await database::run_blocking_task(app.runtime(), remove, &AppError::io);
  if (!removed) co_return fail(removed.error());

  log::info(database::kLogTarget, "database:reset complete — restarting");
  // The fresh process creates a new empty database at start-up.
  app.shell().restart();
  co_return json(nullptr);
}

}  // namespace

void register_database_commands(CommandTable& table) {
  table.add_async("database_initialize", database_initialize);
  table.add_async("database_schema_version", database_schema_version);
  table.add_async("database_reset", database_reset);
}

}  // namespace kestrune::commands
