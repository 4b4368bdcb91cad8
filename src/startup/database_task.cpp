/*
 * Opens the database at start-up, then sends the requests loaded as still confirming back through
 * the external-input route. The two database steps come in as functions in DatabaseStartupOps, so
 * the same sequence can run with others in their place. Failures returned by the steps end in the
 * log; the task hands its caller no result.
 */
#include "startup/database_task.h"

#include <fmt/format.h>

#include "app/log.h"
#include "database/history_db.h"
#include "database/submissions.h"
#include "services/download_options/add_request.h"
#include "services/external_input/queue.h"

namespace kestrune {

namespace {
constexpr std::string_view kDatabaseTaskLogTarget = "kestrune_lib";
}

// Stops at the first text that cannot be read as a request; those before it have already been
// routed and stay so. With three texts and a bad second one, the first is routed and the third is
// not looked at.
Result<void> restore_pending_confirmations(App& app, const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    auto request = downloads::read_add_request(text);
    if (!request) return fail(AppError::store(request.error().display()));
    services::route_external_input(app, *request);
  }
  return {};
}

awaitable<void> init_database_task(App& app, const DatabaseStartupOps& ops) {
  auto opened = co_await ops.open(app);
  if (!opened) {
    log::error(kDatabaseTaskLogTarget, fmt::format("database: initialization failed: {}",
                                                   format_app_error(opened.error())));
    co_return;
  }
  auto texts = co_await ops.load_confirming(app);
  Result<void> restored =
      texts ? restore_pending_confirmations(app, *texts) : Result<void>(fail(texts.error()));
  if (!restored) {
    log::error(kDatabaseTaskLogTarget,
               fmt::format("downloads: pending confirmations could not be restored: {}",
                           format_app_error(restored.error())));
  }
}

DatabaseStartupOps database_startup_ops() {
  DatabaseStartupOps ops;
  ops.open = [](App& app) { return database::open_database_state(app); };
  ops.load_confirming = [](App& app) -> awaitable<Result<std::vector<std::string>>> {
    auto* state = app.state<database::DatabaseState>();
    if (state == nullptr)
      co_return fail(AppError::database(std::string(database::kDatabaseUnavailable)));
    auto guard = co_await database::database_lock(*state);
    if (!guard) co_return fail(guard.error());
    // The guard, and with it the lock, goes when this returns: before any text is parsed.
    co_return co_await guard->run(
        [](database::Connection& c) { return database::load_confirming_requests(c); });
  };
  return ops;
}

awaitable<void> init_database_task(App& app) {
  // Held in this coroutine's frame because the other overload takes `ops` by reference and still
  // uses it after suspending.
  const auto ops = database_startup_ops();
  co_await init_database_task(app, ops);
}

}  // namespace kestrune
