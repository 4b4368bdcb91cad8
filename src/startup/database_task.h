#pragma once
// The database start-up task: opens history.db in the background, then offers
// the browser requests that still await the user's confirmation to the front
// end again.

#include <functional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/awaitable.h"
#include "app/error.h"

namespace kestrune {

// The two database operations the task needs (the database's own, injectable).
struct DatabaseStartupOps {
  // open_database_state: fills the database state; AppError on failure.
  std::function<awaitable<Result<void>>(App&)> open;
  // database_lock + load_confirming_requests: the `request` texts of the rows in
  // state 'confirming', read under the database lock, which is released on return.
  std::function<awaitable<Result<std::vector<std::string>>>(App&)> load_confirming;
};

// The database's own operations.
[[nodiscard]] DatabaseStartupOps database_startup_ops();

// The task setup spawns once. Its outcome is only logged.
awaitable<void> init_database_task(App& app);
awaitable<void> init_database_task(App& app, const DatabaseStartupOps& ops);

// Reads each stored text as an AddRequest and routes it as an external input.
// The first text that does not read ends the restore (Store error); the ones
// before it stay routed.
Result<void> restore_pending_confirmations(App& app, const std::vector<std::string>& texts);

}  // namespace kestrune
