/*
 * Keeps the block list and the engine in step from a background coroutine: one update at once,
 * then another after each period until it is stopped. Each run looks up the shared update state
 * and calls the unforced update. A failed run, the first included, is only logged, and the loop
 * goes on to the next period.
 */
#include "services/bt_blocklist/service.h"

#include "app/app.h"
#include "app/log.h"
#include "app/runtime.h"
#include "services/tasks/task_service.h"

namespace kestrune::bt_blocklist {

namespace {

awaitable<Result<BtPeerBlocklistStatus>> run_update(App& app, tasks::TaskServiceState& tasks,
                                                    const BlocklistUpdateOptions& options) {
  auto* state = app.state<BtPeerBlocklistUpdateState>();
  if (state == nullptr) co_return fail(AppError::io("BT peer blocklist update state is missing"));
  // The false means not forced, so the auto-sync setting and the due check decide whether this run
  // downloads.
  co_return co_await update_bt_peer_blocklist(app, *state, tasks, false, options);
}

}  // namespace

// The coroutine holds app by reference, so app must outlive it; the task state is kept alive by
// the shared pointer in its frame.
awaitable<void> bt_peer_blocklist_service(App& app, std::shared_ptr<tasks::TaskServiceState> tasks,
                                          StopReceiver stop, BlocklistServiceOptions options) {
  auto first = co_await run_update(app, *tasks, options.update);
  if (!first) {
    log::warn(kBlocklistServiceLogTarget,
              "bt_blocklist: startup reconcile failed: " + first.error().to_string());
  }
  for (;;) {
    const bool stopped = co_await sleep_or_stop(options.period, stop);
    // Tested before each further update. A stop raised while an update is running takes effect
    // only after that update has returned.
    if (stopped || stop.value() || stop.closed()) {
      log::info(kBlocklistServiceLogTarget, "bt_blocklist: service stopped");
      co_return;
    }
    auto run = co_await run_update(app, *tasks, options.update);
    if (!run) {
      log::warn(kBlocklistServiceLogTarget,
                "bt_blocklist: scheduled update failed: " + run.error().to_string());
    }
  }
}

StopSender spawn_bt_peer_blocklist_service(App& app, std::shared_ptr<tasks::TaskServiceState> tasks,
                                           BlocklistServiceOptions options) {
  StopSender stop;
  // Subscribes before the sender is returned, so the service already listens when the caller can
  // first raise the signal.
  app.runtime().spawn(bt_peer_blocklist_service(app, std::move(tasks), stop.subscribe(), options));
  return stop;
}

}  // namespace kestrune::bt_blocklist
