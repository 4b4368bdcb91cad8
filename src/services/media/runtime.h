#pragma once
// The runtime objects all media work shares: the task service, the journal,
// the operations table, the submission lock and the lifecycle events held
// back for probe tasks. Created lazily by the first successful
// ensure_media_runtime after start-up and kept for the rest of the run.
//
//   auto media = co_await media::ensure_media_runtime(app);   // unavailable on any failure
//   if (!media) co_return media::media_error_response(media.error());
//   {
//     auto operations = co_await (*media)->operations_table.lock();
//     ...  // journal first, then the table
//   }
//
// Lock order: submission_lock, then the operations lock, then (inside a
// blocking task) the journal's own lock. deferred_events is taken alone.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/awaitable.h"
#include "app/sync.h"
#include "aria2/model/task.h"
#include "services/media/errors.h"
#include "services/media/journal.h"
#include "services/media/operation.h"
#include "services/media/uuid.h"

namespace kestrune {
class App;
}
namespace kestrune::tasks {
class TaskServiceState;
}

namespace kestrune::media {

inline constexpr std::string_view kRuntimeLogTarget = "kestrune_lib::services::media::runtime";
// The create-probe route and the cancellation of an unknown id add no
// operation once the table holds this many; the load has no limit.
inline constexpr std::size_t kMaxOperations = 4'096;

// A value behind an asynchronous mutual-exclusion lock.
template <class T>
class AsyncLocked {
 public:
  using Guard = typename RwProtected<T>::WriteLocked;
  template <class... Args>
  explicit AsyncLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  [[nodiscard]] awaitable<Guard> lock() { return value_.write(); }

 private:
  RwProtected<T> value_;
};

// A lifecycle event ("task-monitor:complete", "task-monitor:p2p-download-complete"
// or "task-monitor:error") of a probe task that was not submitted yet, with
// the task as it was then; delivered once the operation is submitted.
struct DeferredLifecycleEvent {
  std::string event;
  aria2::Aria2Task task;
};

using OperationsTable = std::map<Uuid, Operation>;
using DeferredEvents = std::map<std::string, DeferredLifecycleEvent>;  // by gid

struct MediaRuntime {
  MediaRuntime(Runtime& rt, std::shared_ptr<tasks::TaskServiceState> tasks,
               std::shared_ptr<MediaJournal> jnl, OperationsTable operations)
      : runtime(rt),
        task_service(std::move(tasks)),
        journal(std::move(jnl)),
        operations_table(std::move(operations)) {}
  MediaRuntime(const MediaRuntime&) = delete;
  MediaRuntime& operator=(const MediaRuntime&) = delete;

  Runtime& runtime;  // its blocking pool runs the journal's work
  std::shared_ptr<tasks::TaskServiceState> task_service;
  std::shared_ptr<MediaJournal> journal;
  AsyncMutex submission_lock;  // held by a submission for its whole course
  AsyncLocked<DeferredEvents> deferred_events;
  AsyncLocked<OperationsTable> operations_table;  // the operations lock
};

// The one background task of media capture, started with a weak reference to
// a newly initialised runtime; it must end once the reference no longer locks.
using MediaRuntimeTaskFn = std::function<void(App&, std::weak_ptr<MediaRuntime>)>;

// The managed state: one slot, filled once by a successful initialisation and
// never replaced. Register it empty at start-up.
class MediaState {
 public:
  // `spawn_task` starts the runtime task after the first successful
  // initialisation; by default it only says it has nothing to start.
  explicit MediaState(MediaRuntimeTaskFn spawn_task = {});
  MediaState(const MediaState&) = delete;
  MediaState& operator=(const MediaState&) = delete;

  // The runtime when the slot is filled, else nullptr; never waits and never
  // starts an initialisation (the engine event listener reads it this way).
  [[nodiscard]] std::shared_ptr<MediaRuntime> runtime() const;

 private:
  friend awaitable<MediaResult<std::shared_ptr<MediaRuntime>>> ensure_media_runtime(App& app);
  OnceCell<std::shared_ptr<MediaRuntime>> slot_;
  MediaRuntimeTaskFn spawn_task_;
};

// The runtime, initialised on the first call: the application data directory
// (created when missing), the journal opened and loaded, operations left
// probing or ready by an earlier run failed with source_expired (journal
// first), every gid but those of submitted operations hidden from the task
// lists, then the runtime task started. One caller initialises at a time;
// the others wait and share its result. A failed attempt leaves the slot empty
// (what it wrote to the journal and the hidden set stays) and the next call
// tries again. Every failure is unavailable.
[[nodiscard]] awaitable<MediaResult<std::shared_ptr<MediaRuntime>>> ensure_media_runtime(App& app);

// Holds back a lifecycle event of a hidden probe task, replacing one already
// held for the gid.
awaitable<void> defer_lifecycle_event(MediaRuntime& runtime, std::string gid,
                                      DeferredLifecycleEvent event);

}  // namespace kestrune::media
