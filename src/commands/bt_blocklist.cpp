/*
 * Answers three async commands about the peer block list, with the status as JSON on success and
 * the service's error otherwise. reconcile and sync share one path, update, and differ only in its
 * force flag: false for the first, true for the second. The status command needs neither the
 * update state nor the task service.
 */
#include "commands/bt_blocklist.h"

#include "app/runtime.h"
#include "commands/dispatcher.h"
#include "services/bt_blocklist/update.h"
#include "services/tasks/task_service.h"

namespace kestrune::commands {

namespace {

awaitable<Result<nlohmann::json>> update(App& app, Args args, bool force) {
  auto& state = require_state<bt_blocklist::BtPeerBlocklistUpdateState>(app, args, "update_state");
  auto& tasks = require_state<tasks::TaskServiceState>(app, args, "task_service");
  bt_blocklist::BlocklistUpdateOptions options;
  auto status =
      co_await bt_blocklist::update_bt_peer_blocklist(app, state, tasks, force, std::move(options));
  if (!status) co_return fail(status.error());
  co_return bt_blocklist::to_json(*status);
}

awaitable<Result<nlohmann::json>> reconcile(App& app, Args args) {
  co_return co_await update(app, std::move(args), false);
}

awaitable<Result<nlohmann::json>> sync(App& app, Args args) {
  co_return co_await update(app, std::move(args), true);
}

awaitable<Result<nlohmann::json>> status(App& app, Args) {
  // Runs on the blocking pool so the coroutine's thread stays free. The lambda holds app by
  // reference, so app must outlive the pool work.
  auto status = co_await app.runtime().run_blocking(
      [&app] { return bt_blocklist::get_bt_peer_blocklist_status(app); });
  if (!status) co_return fail(status.error());
  co_return bt_blocklist::to_json(*status);
}

}  // namespace

void register_bt_blocklist_commands(CommandTable& table) {
  table.add_async("reconcile_bt_peer_blocklist", reconcile);
  table.add_async("sync_bt_peer_blocklist", sync);
  table.add_async("get_bt_peer_blocklist_status", status);
}

}  // namespace kestrune::commands
