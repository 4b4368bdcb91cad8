/*
 * Runs the database start-up steps in order: open, load the stored confirmations, then put each
 * one back through external-input routing. Failures are logged and end the task; none is returned
 * to the caller. The operations come in as a parameter held by reference, so they must outlive the
 * coroutine.
 */
#include "lib/database_task.h"

#include <fmt/format.h>

#include "app/log.h"
#include "lib/seams.h"
#include "services/external_input/add_request.h"
#include "services/external_input/queue.h"

namespace kestrune {

namespace {
constexpr std::string_view kTarget = "kestrune_lib";
}

Result<void> restore_pending_confirmations(App& app, const std::vector<std::string>& texts) {
  // Stops at the first text that cannot be read. Requests routed before it stay routed, and those
  // after it are not tried.
  for (const auto& text : texts) {
    auto request = services::read_add_request(text);
    if (!request) return fail(AppError::store(request.error()));
    services::route_external_input(app, *request);
  }
  return {};
}

awaitable<void> init_database_task(App& app, const DatabaseStartupOps& ops) {
  auto opened = co_await ops.open(app);
  if (!opened) {
    log::error(kTarget,
               fmt::format("database: initialization failed: {}", format_app_error(opened.error())));
    co_return;
  }
  auto texts = co_await ops.load_confirming(app);
  Result<void> restored = texts ? restore_pending_confirmations(app, *texts)
                                : Result<void>(fail(texts.error()));
  if (!restored) {
    log::error(kTarget, fmt::format("downloads: pending confirmations could not be restored: {}",
                                    format_app_error(restored.error())));
  }
}

awaitable<void> init_database_task(App& app) {
  // history.db comes with the database subsystem; until then the task has nothing to open.
  seam::database_start_up(app);
  co_return;
}

}  // namespace kestrune
