#pragma once
// The media runtime task: every five seconds it reconciles the operations
// with the engine (expired probes cancelled, their hidden tasks discarded,
// unfinished submissions retried, old operations deleted), hands lifecycle
// events held back for probe tasks to the history once their operation is
// submitted, and on every 720th pass (the first included) removes captures
// that nothing refers to and that have not changed for more than a day.
//
//   app.emplace<media::MediaState>(media::media_runtime_task_spawner(steps));
//
// It never fails: every failure is logged and the next pass comes anyway. It
// ends when the runtime it was given is gone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "app/awaitable.h"
#include "app/error.h"
#include "aria2/model/task.h"
#include "services/media/errors.h"
#include "services/media/runtime.h"

namespace kestrune {
class App;
}

namespace kestrune::media {

inline constexpr std::chrono::seconds kReconcileInterval{5};
inline constexpr std::uint32_t kCaptureSweepEvery = 720;  // passes: about once an hour
inline constexpr std::int64_t kCaptureIdleSeconds = 86'400;

// Handles one finished task's life-cycle event (its history row, event and
// notification); `announce` false keeps it to the bookkeeping.
using LifecycleHandler =
    std::function<awaitable<Result<void>>(aria2::Aria2Task task, std::string tag, bool announce)>;

// The steps of selection and submission that reconciliation runs.
struct ReconcileSteps {
  // Submits an operation left starting; the submission reply or a code.
  std::function<awaitable<MediaResult<nlohmann::json>>(std::shared_ptr<MediaRuntime>, Operation)>
      start_submission;
  // Marks an operation cancelled; the cancellation reply or a code.
  std::function<awaitable<MediaResult<nlohmann::json>>(MediaRuntime&, Uuid)> cancel_operation;
  // Removes a hidden engine task and its result; success when there is none.
  std::function<awaitable<MediaResult<void>>(MediaRuntime&, std::string)> discard_task;
  // The life-cycle handling a held-back event goes to (the task monitor's);
  // the events wait while it is not given.
  LifecycleHandler deliver_lifecycle;
};

// One pass of operation reconciliation; ends with the first failing step's code.
[[nodiscard]] awaitable<MediaResult<void>> reconcile_media_operations(
    std::shared_ptr<MediaRuntime> runtime, const ReconcileSteps& steps);

// Hands the held-back events of submitted operations to the lifecycle handling.
awaitable<void> deliver_deferred_events(std::shared_ptr<MediaRuntime> runtime,
                                        const LifecycleHandler& deliver_lifecycle);

// Removes the captures nothing refers to and unchanged for more than a day
// (by the app's clock). Nothing is removed while some task's captures cannot
// be known; a file-system failure ends it with unavailable.
[[nodiscard]] awaitable<MediaResult<void>> sweep_captures(App& app,
                                                          std::shared_ptr<MediaRuntime> runtime);

// One pass: reconciliation, deferred delivery, and the sweep when
// `pass_count` is a multiple of kCaptureSweepEvery; logs its failures.
awaitable<void> media_runtime_pass(App& app, std::shared_ptr<MediaRuntime> runtime,
                                   const ReconcileSteps& steps, std::uint32_t pass_count);

// The loop: a pass at once, then one every kReconcileInterval after the end
// of the last (the app's clock), until the runtime is gone.
awaitable<void> media_runtime_task(App& app, std::weak_ptr<MediaRuntime> runtime,
                                   ReconcileSteps steps);

// What MediaState starts after the runtime's first initialisation.
[[nodiscard]] MediaRuntimeTaskFn media_runtime_task_spawner(ReconcileSteps steps);

}  // namespace kestrune::media
