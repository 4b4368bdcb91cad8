#include "services/runtime_services.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <type_traits>

#include "app/app.h"
#include "app/log.h"
#include "aria2/model/bt_session.h"
#include "services/bt_blocklist/service.h"
#include "services/config/preferences.h"
#include "services/config/runtime_config.h"
#include "services/config/store.h"
#include "services/downloads/submission.h"
#include "services/events/listener.h"
#include "services/http_api/server.h"
#include "services/media/runtime.h"
#include "services/monitor/task_monitor.h"
#include "services/slots.h"
#include "services/speed/scheduler.h"
#include "services/stats/stat_service.h"
#include "services/tasks/task_service.h"

namespace kestrune::services {
namespace {

constexpr std::string_view kLog = kRuntimeServicesLogTarget;

// The speed-limit rule: with the limit off, or on but outside its scheduled
// period, both overall limits go to the engine as "0" (no limit).
awaitable<void> apply_speed_limit_rule(App& app, nlohmann::json& options, const LocalClock& now) {
  auto* state = app.state<config::RuntimeConfigState>();
  if (state == nullptr) co_return;
  const config::RuntimeConfig snapshot = co_await config::runtime_config_snapshot(*state);
  bool unlimited = !snapshot.speed_limit_enabled;
  if (!unlimited && snapshot.speed_schedule_enabled) {
    unlimited =
        !speed::in_speed_schedule_at(snapshot.speed_schedule_from, snapshot.speed_schedule_to,
                                     snapshot.speed_schedule_days, now());
  }
  if (unlimited) {
    options["max-overall-download-limit"] = "0";
    options["max-overall-upload-limit"] = "0";
  }
}

// Two overlapping starts would each spawn a set of services, and the later
// store into a slot would orphan the earlier copy: one start at a time.
AsyncMutex& start_lock() {
  static AsyncMutex lock;
  return lock;
}

// Puts a freshly spawned copy into its slot; without the slot the handle is
// dropped here, which closes its stop signal and ends that copy.
template <class Slot, class Handle>
awaitable<void> store_in_slot(App& app, Handle handle) {
  if (Slot* slot = app.state<Slot>()) co_await slot->store(std::move(handle));
}

// Stops the copy a slot holds (step 10), saying so at debug level.
template <class Slot>
awaitable<void> stop_old_service(App& app, std::string_view name) {
  const bool stopped = co_await stop_service_slot<Slot>(app);
  if (stopped) log::debug(kLog, fmt::format("runtime_services: stopped old {}", name));
}

}  // namespace

awaitable<Result<void>> runtime_services_start(App& app, LocalClock now) {
  auto one_at_a_time = co_await start_lock().lock();
  // 1-2. A new engine: the task service starts a new generation. (The
  // supervisor pointed the engine client at it before probing it.)
  auto* task_service = app.state<tasks::TaskServiceState>();
  if (task_service != nullptr) co_await tasks::reset_task_service(*task_service);

  // 3. The runtime configuration snapshot. A parse failure keeps the old one.
  if (auto* state = app.state<config::RuntimeConfigState>()) {
    auto store = config::open_store(app, config::kConfigStore);
    if (!store) co_return fail(AppError::store("Failed to open config.json: " + store.error()));
    if (auto prefs = config::preferences_store(**store)) {
      auto refreshed = co_await config::refresh_runtime_config_state(*state, std::move(*prefs));
      (void)refreshed;
    }
  }

  // 4. The media runtime (created once; later starts get the same one). A
  // failure leaves media capture unavailable and the other services start.
  if (app.state<media::MediaState>() != nullptr) {
    auto media_runtime = co_await media::ensure_media_runtime(app);
    if (!media_runtime) {
      log::warn(kLog,
                fmt::format("media: initialization unavailable code={}", media_runtime.error()));
    }
  }

  // 5-6. The user's engine options with the speed-limit rule.
  auto system = config::read_system_config(app);
  if (!system) co_return fail(system.error());
  nlohmann::json options = std::move(*system);
  co_await apply_speed_limit_rule(app, options, now);

  // 7. Sync them.
  if (options.empty()) {
    log::info(kLog, "runtime_services: no global options to sync");
  } else if (task_service != nullptr) {
    const std::size_t count = options.size();
    auto synced = co_await tasks::change_global_option(*task_service, std::move(options));
    if (!synced) co_return fail(synced.error());
    log::info(kLog, fmt::format("runtime_services: synced {} global options to aria2", count));
  }

  // The engine keeps no passwords in its session: downloads that log in get theirs again.
  if (task_service != nullptr) {
    auto restored = co_await downloads::restore_saved_passwords(app);
    if (!restored) {
      log::warn(kLog,
                "runtime_services: saved passwords not restored: " + restored.error().to_string());
    } else if (*restored > 0) {
      log::info(kLog, fmt::format("runtime_services: restored saved passwords of {} downloads",
                                  *restored));
    }
  }

  // 8. BitTorrent session diagnostics.
  if (task_service != nullptr) {
    auto status = co_await tasks::get_bt_session_status(*task_service);
    if (status) {
      log::info(kLog, fmt::format("runtime_services: bt_session listen_port={} endpoints={} "
                                  "mapped_tcp={} mapped_udp={} dht_nodes={} dht_state_healthy={}",
                                  status->listen_port, status->listen_endpoints.size(),
                                  status->mapped_tcp_port, status->mapped_udp_port,
                                  status->dht_nodes, status->dht_state_healthy));
    } else {
      log::warn(kLog, "runtime_services: BT session diagnostics unavailable: " +
                          status.error().to_string());
    }
  }

  // 9. Without the task service there is nothing to run the services on.
  if (task_service == nullptr) {
    log::warn(kLog, "runtime_services: TaskServiceState not available, skipping service spawn");
    co_return Result<void>{};
  }

  // 10-13.
  co_await replace_runtime_services(app);
  co_return Result<void>{};
}

awaitable<void> replace_runtime_services(App& app) {
  // The old copies go first, in the fixed order.
  co_await stop_old_service<StatServiceSlot>(app, "stat_service");
  co_await stop_old_service<SpeedSchedulerSlot>(app, "speed_scheduler");
  co_await stop_old_service<TaskMonitorSlot>(app, "task_monitor");
  co_await stop_old_service<EventListenerSlot>(app, "aria2_event_listener");
  co_await stop_old_service<BlocklistServiceSlot>(app, "bt_peer_blocklist service");
  auto tasks = app.state_ptr<tasks::TaskServiceState>();
  if (!tasks) co_return;

  // The new copies, in their spawn order.
  co_await store_in_slot<StatServiceSlot>(app, stats::spawn_stat_service(app, tasks));
  co_await store_in_slot<SpeedSchedulerSlot>(app, speed::spawn_speed_scheduler(app, tasks));
  co_await store_in_slot<BlocklistServiceSlot>(
      app, bt_blocklist::spawn_bt_peer_blocklist_service(app, tasks));
  co_await store_in_slot<TaskMonitorSlot>(app, monitor::spawn_task_monitor(app, tasks));
  // Spawned only while the task service is still there.
  if (auto still = app.state_ptr<tasks::TaskServiceState>()) {
    co_await store_in_slot<EventListenerSlot>(app, events::spawn_aria2_event_listener(app, still));
  }

  co_await restart_http_api_if_changed(app);
  log::info(kLog,
            "runtime_services: spawned stat_service + speed_scheduler + task_monitor + "
            "bt_peer_blocklist");
}

awaitable<void> restart_http_api_if_changed(App& app) {
  // Restarts the local HTTP API only when its port or remote access changed.
  co_await http_api::sync_http_api_after_engine_start(app);
}

}  // namespace kestrune::services
