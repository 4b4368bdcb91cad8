/*
 * Stops the runtime services through their slots and registers those slots: a joinable service is
 * signalled and then awaited, the others are only signalled.
 */
#include "services/slots.h"

namespace kestrune::services {

void signal_stop(StopSender& sender) {
  sender.set(true);
}

awaitable<void> stop_joinable_service(JoinableServiceHandle handle) {
  handle.stop.set(true);
  // The task sets `finished` (or drops its sender) when it ends.
  co_await handle.finished.wait_stopped();
}

awaitable<void> stop_stat_service(StatServiceHandle handle) {
  co_await stop_joinable_service(std::move(handle));
}

awaitable<void> stop_runtime_services(App& app) {
  // Each stop is awaited before the next begins, so a statistics poll still in progress delays the
  // signals to the services below.
  co_await stop_service_slot<StatServiceSlot>(app);
  co_await stop_service_slot<SpeedSchedulerSlot>(app);
  co_await stop_service_slot<TaskMonitorSlot>(app);
  co_await stop_service_slot<EventListenerSlot>(app);
  co_await stop_service_slot<BlocklistServiceSlot>(app);
}

void register_service_slots(App& app) {
  app.emplace<StatServiceSlot>();
  app.emplace<SpeedSchedulerSlot>();
  app.emplace<TaskMonitorSlot>();
  app.emplace<EventListenerSlot>();
  app.emplace<BlocklistServiceSlot>();
}

}  // namespace kestrune::services
