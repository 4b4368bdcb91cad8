/*
 * Finishes media tasks one by one and passes a user's track selection to the registered
 * confirmation function. The batch collects failures per gid instead of stopping, while confirming
 * returns the first error it meets.
 */
#include "services/tasks/media.h"

#include <fmt/format.h>

#include "app/app.h"
#include "app/log.h"
#include "services/tasks/internal.h"
#include "services/tasks/task_service.h"

namespace kestrune::tasks {

using nlohmann::json;

awaitable<BatchTaskResult> batch_finish_media(TaskServiceState& state,
                                              std::vector<std::string> gids) {
  BatchTaskResult outcome;
  // Each entry ends up in exactly one of the two result lists, in input order. The gid is moved
  // only after the engine call and the log line have used it.
  for (auto& gid : gids) {
    auto finished = co_await finish_media(state, gid);
    if (finished) {
      outcome.succeeded.push_back(std::move(gid));
      continue;
    }
    std::string message = finished.error().to_string();
    log::warn(kCommandsLogTarget,
              fmt::format("aria2:batch-operation-failed gid={} error={}", gid, message));
    outcome.failed.push_back({std::move(gid), std::move(message)});
  }
  co_return outcome;
}

awaitable<Result<std::string>> confirm_media(App& app, TaskServiceState& state, std::string gid,
                                             json options) {
  auto task = co_await tell_status(state, std::move(gid));
  if (!task) co_return fail(task.error());
  const auto* seam = app.state<MediaSelectionSeam>();
  if (seam == nullptr || !seam->confirm) {
    co_return fail(AppError::aria2(std::string(kMediaSelectionUnavailable)));
  }
  // A copy: the seam may be replaced while this call runs.
  ConfirmMediaSelectionFn confirm = seam->confirm;
  // The local copy stays alive in this frame until the await ends, which matters when the callable
  // is a coroutine lambda, whose captures live in the function object.
  auto confirming = confirm(state, std::move(*task), std::move(options), false);
  co_return co_await std::move(confirming);
}

}  // namespace kestrune::tasks
