#pragma once
// Service slots: each runtime service keeps the handle of the copy that runs
// now in a managed slot, so the next engine start (or an engine stop) can stop
// it before a new copy is spawned.

#include <optional>
#include <type_traits>
#include <utility>

#include "app/app.h"
#include "app/sync.h"

namespace kestrune::services {

// An asynchronous mutex around the optional handle of one running service.
template <class Handle>
class ServiceSlot {
 public:
  // Replaces the content; a handle found there is dropped (closing its stop signal).
  awaitable<void> store(Handle handle) {
    std::optional<Handle> old;
    {
      auto guard = co_await mutex_.lock();
      old = std::exchange(handle_, std::move(handle));
    }
  }
  // Takes the handle out, leaving the slot empty. The lock is never held across a stop.
  awaitable<std::optional<Handle>> take() {
    auto guard = co_await mutex_.lock();
    co_return std::exchange(handle_, std::nullopt);
  }
  [[nodiscard]] bool occupied() {
    auto guard = mutex_.blocking_lock();
    return handle_.has_value();
  }

 private:
  AsyncMutex mutex_;
  std::optional<Handle> handle_;
};

// Tells the service behind a stop sender to stop, without waiting for it.
void signal_stop(StopSender& sender);

// The three services whose end is not awaited store only their stop sender.
struct SpeedSchedulerSlot : ServiceSlot<StopSender> {};
struct TaskMonitorSlot : ServiceSlot<StopSender> {};
struct BlocklistServiceSlot : ServiceSlot<StopSender> {};

// A service whose end can be awaited: its stop sender and a way to await its
// end. The task owns the only sender of `finished` and drops it when it ends,
// which closes the cell and wakes the stopper (also when the task fails).
struct JoinableServiceHandle {
  StopSender stop;
  StopReceiver finished;
};

// The statistics service: its stop waits for its last poll.
using StatServiceHandle = JoinableServiceHandle;
struct StatServiceSlot : ServiceSlot<StatServiceHandle> {};

// The event listener: its stop waits for the reconciliation or the
// notification it is handling, so nothing it started writes the history once
// the stop has returned (the application exit clears the history after it).
using EventListenerHandle = JoinableServiceHandle;
struct EventListenerSlot : ServiceSlot<EventListenerHandle> {};

// Sets the stop signal and waits until the task has ended.
awaitable<void> stop_joinable_service(JoinableServiceHandle handle);
awaitable<void> stop_stat_service(StatServiceHandle handle);

// Stops the service of one slot: take the handle out, then stop it. True when
// the slot held a service.
template <class Slot>
awaitable<bool> stop_service_slot(App& app) {
  Slot* slot = app.state<Slot>();
  if (slot == nullptr) co_return false;
  auto handle = co_await slot->take();
  if (!handle) co_return false;
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*handle)>, JoinableServiceHandle>) {
    co_await stop_joinable_service(std::move(*handle));
  } else {
    signal_stop(*handle);
  }
  co_return true;
}

// Stops the five runtime services in their fixed order: statistics, speed
// scheduler, task monitor, event listener, peer block-list service.
awaitable<void> stop_runtime_services(App& app);

// Registers the five slots empty (setup does this once).
void register_service_slots(App& app);

}  // namespace kestrune::services
