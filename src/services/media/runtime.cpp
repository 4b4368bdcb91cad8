/*
 * Builds the object that media work shares and publishes it through a slot that is filled once.
 * ensure_media_runtime answers from the slot when it can, otherwise it runs the initialiser
 * through the slot's get_or_init; a step that fails returns nullopt, which reaches the caller as
 * Unavailable. The steps depend on one another: directory, journal, then the table of operations,
 * with the runtime task started last. The table stays local until then, so a half-finished attempt
 * exposes no runtime.
 */
#include "app/runtime.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "app/log.h"
#include "services/media/runtime.h"
#include "services/tasks/policy.h"
#include "services/tasks/task_service.h"
#include "shell/shell.h"

namespace kestrune::media {

namespace fs = std::filesystem;

namespace {

void runtime_task_not_built(App&, std::weak_ptr<MediaRuntime>) {
  log::debug(kRuntimeLogTarget, "media: runtime task not built yet; nothing started");
}

awaitable<MediaResult<void>> create_directory(Runtime& runtime, fs::path dir) {
  auto create = [&dir]() -> bool {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // A directory that already exists sets no error, so it counts as created.
    return !ec;
  };
  // Only a pointer to the callable crosses to the pool (g++ 12, see run_blocking_task).
  auto* task = &create;
  bool created = false;
  try {
    // The callable stays in this suspended coroutine's frame until the await ends, so the pointer
    // handed to the pool remains valid.
    created = co_await runtime.run_blocking([task] { return (*task)(); });
  } catch (const std::exception&) {
    created = false;
  }
  if (!created) co_return std::unexpected(MediaErrorCode::Unavailable);
  co_return MediaResult<void>{};
}

// Steps 4 to 12 of the initialisation; the caller holds the slot's permit.
awaitable<std::optional<std::shared_ptr<MediaRuntime>>> initialize_media_runtime(
    App& app, MediaRuntimeTaskFn spawn_task) {
  Runtime& runtime = app.runtime();
  auto dir = app.shell().app_data_dir();
  if (!dir) co_return std::nullopt;
  auto created = co_await create_directory(runtime, *dir);
  if (!created) co_return std::nullopt;

  fs::path path = *dir / kJournalFileName;
  auto journal = co_await journal_open(runtime, std::move(path));
  if (!journal) co_return std::nullopt;

  std::shared_ptr<tasks::TaskServiceState> task_service = app.state_ptr<tasks::TaskServiceState>();
  if (!task_service) co_return std::nullopt;

  auto loaded = co_await journal_load(runtime, *journal);
  if (!loaded) co_return std::nullopt;

  OperationsTable operations;
  for (Operation& operation : *loaded) {
    // A probe and the paused engine task it waited on belonged to the earlier run.
    if (operation.state == OperationState::Probing || operation.state == OperationState::Ready) {
      // The change is made on a copy and reaches the operation only after the journal write has
      // succeeded. If a later step fails, the next attempt loads this one as Failed and skips the
      // rewrite.
      Operation expired = operation;
      expired.state = OperationState::Failed;
      expired.error = MediaErrorCode::SourceExpired;
      auto written = co_await journal_upsert(runtime, *journal, expired);
      if (!written) co_return std::nullopt;
      operation = std::move(expired);
    }
    // Judged after the rewrite above: an operation loaded as Ready is Failed by now and gets
    // hidden, a Submitted one does not.
    const bool hidden = operation.state != OperationState::Submitted;
    co_await tasks::set_hidden_task(task_service->policy, operation.gid, hidden);
    const Uuid id = operation.id;
    operations.insert_or_assign(id, std::move(operation));
  }

  const std::size_t count = operations.size();
  auto made = std::make_shared<MediaRuntime>(runtime, std::move(task_service), std::move(*journal),
                                             std::move(operations));
  spawn_task(app, std::weak_ptr<MediaRuntime>(made));
  log::debug(kRuntimeLogTarget, fmt::format("media: runtime initialized operations={}", count));
  co_return std::optional<std::shared_ptr<MediaRuntime>>(std::move(made));
}

}  // namespace

// An empty function is replaced here, since calling one during the initialisation would throw
// std::bad_function_call.
MediaState::MediaState(MediaRuntimeTaskFn spawn_task)
    : spawn_task_(spawn_task ? std::move(spawn_task) : MediaRuntimeTaskFn(runtime_task_not_built)) {
}

std::shared_ptr<MediaRuntime> MediaState::runtime() const {
  if (const auto* filled = slot_.get()) return *filled;
  return nullptr;
}

awaitable<MediaResult<std::shared_ptr<MediaRuntime>>> ensure_media_runtime(App& app) {
  MediaState* state = app.state<MediaState>();
  if (state == nullptr) co_return std::unexpected(MediaErrorCode::Unavailable);
  if (auto filled = state->runtime()) co_return filled;
  // Not a coroutine itself: it only hands its arguments to the named one.
  auto init = [&app, state] { return initialize_media_runtime(app, state->spawn_task_); };
  // The slot hands back a pointer to its content, null when the initialiser gave nullopt; the
  // shared pointer is copied out for the caller.
  const std::shared_ptr<MediaRuntime>* runtime = co_await state->slot_.get_or_init(init);
  if (runtime == nullptr) co_return std::unexpected(MediaErrorCode::Unavailable);
  co_return *runtime;
}

awaitable<void> defer_lifecycle_event(MediaRuntime& runtime, std::string gid,
                                      DeferredLifecycleEvent event) {
  // The guard holds the lock until the coroutine ends, so the replacement happens under it.
  auto events = co_await runtime.deferred_events.lock();
  (*events).insert_or_assign(std::move(gid), std::move(event));
}

}  // namespace kestrune::media
