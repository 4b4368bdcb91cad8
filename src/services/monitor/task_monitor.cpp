/*
 * Runs a loop that sleeps, takes one snapshot of the engine's tasks and passes it through a fixed
 * series of steps: selection, files on disk, notices, power-off. What must survive from one tick
 * to the next sits in a MonitorState owned by the loop and lent to the steps by reference. The
 * decisions themselves (new sharers, file indexes, power-off) are plain functions without awaits,
 * and the coroutines around them do the fetching, logging and emitting. A failing step is logged
 * and the loop goes on with the next tick.
 */
#include "services/monitor/task_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/app.h"
#include "app/clock.h"
#include "app/log.h"
#include "database/history_db.h"
#include "database/selection.h"
#include "services/config/runtime_config.h"
#include "services/monitor/lifecycle.h"
#include "services/notifications/registry.h"
#include "services/notifications/service.h"
#include "services/power/shutdown.h"
#include "services/tasks/file_states.h"
#include "services/tasks/history_record.h"
#include "services/tasks/policy.h"
#include "services/tasks/selection.h"
#include "services/tasks/snapshot.h"
#include "services/tasks/task_service.h"
#include "shell/shell.h"

namespace kestrune::monitor {
namespace {

constexpr std::string_view kSelectionLog = "kestrune_lib::services::tasks::bittorrent";

// Lives in the coroutine frame of task_monitor, so a restarted monitor begins with a new baseline.
// `previous_files` stays empty until the first probe that succeeds.
struct MonitorState {
  Ed2kSharingState sharing;
  std::optional<tasks::FileStateMap> previous_files;
  PowerOffTracker power;
};

// `seeder` is optional text: a missing value or one other than "true" means the task is not
// sharing.
bool is_seeder(const aria2::Aria2Task& task) {
  return task.seeder && *task.seeder == "true";
}

// --- BitTorrent selection ------------------------------------------------------

awaitable<Result<void>> reconcile_selection(App& app, tasks::TaskServiceState& tasks,
                                            const std::vector<aria2::Aria2Task>& snapshot) {
  std::vector<aria2::Aria2Task> pending;
  for (const auto& task : snapshot) {
    if (tasks::is_selection_pending(task)) pending.push_back(task);
  }
  // With nothing pending, neither the service nor the database is asked, which keeps the usual
  // tick cheap.
  if (pending.empty()) co_return Result<void>{};
  auto applied = co_await tasks::apply_bt_selection_state(app, tasks, pending);
  if (!applied) co_return fail(applied.error());
  auto* db = app.state<database::DatabaseState>();
  if (db == nullptr)
    co_return fail(AppError::database(std::string(database::kDatabaseUnavailable)));
  auto rows = co_await database::load_bt_selections(*db);
  if (!rows) co_return fail(rows.error());
  for (const auto& task : pending) {
    // Automatic selection needs a stored row with the DownloadAll policy. A task without a row,
    // with another policy or marked deferred is left as it is.
    auto row = rows->find(task.gid);
    if (row == rows->end() || row->second.deferred ||
        row->second.policy != database::MagnetSelectionPolicy::DownloadAll) {
      continue;
    }
    // "ready" keeps the engine's current choice; "awaiting" takes every file.
    const bool ready = task.bittorrent && task.bittorrent->file_selection_state &&
                       *task.bittorrent->file_selection_state == "ready";
    auto indexes = auto_selection_file_indexes(task.files, ready);
    auto selected = co_await tasks::select_bt_files(app, tasks, task.gid, std::move(indexes), true);
    if (selected) continue;
    // The deferred mark makes the check above skip this task on later ticks; without it the
    // failing selection would be tried again every period. If the mark cannot be stored, the whole
    // pass ends with that error.
    auto deferred = co_await database::set_bt_selection_deferred(*db, task.gid, true);
    if (!deferred) co_return fail(deferred.error());
    const std::string text = selected.error().to_string();
    log::warn(kSelectionLog, fmt::format("bt_selection: automatic selection failed gid={} error={}",
                                         task.gid, text));
    (void)app.shell().emit("bt-selection:error", nlohmann::json(text));
  }
  co_return Result<void>{};
}

// --- files on disk ------------------------------------------------------------

awaitable<void> follow_files(App& app, tasks::TaskServiceState& tasks, MonitorState& state,
                             const std::vector<aria2::Aria2Task>& snapshot) {
  auto probed = co_await tasks::probe_file_state(tasks, app.runtime(), snapshot, false);
  // After a failed probe `previous_files` keeps its old value, so the next good probe is compared
  // with the last known states.
  if (!probed) {
    log::warn(kMonitorLogTarget, "task_files: inspection failed: " + probed.error().to_string());
    co_return;
  }
  for (const auto& task : snapshot) {
    if (task.status != "active" || !is_seeder(task)) continue;
    auto found = probed->find(task.gid);
    if (found == probed->end()) continue;
    // A sharing task is paused when its files are gone or cannot be reached; other states, and
    // tasks the probe has no entry for, are left running.
    if (found->second != tasks::TaskFileState::Missing &&
        found->second != tasks::TaskFileState::Inaccessible) {
      continue;
    }
    auto paused = co_await tasks::force_pause(tasks, task.gid);
    if (!paused) {
      log::warn(kMonitorLogTarget, fmt::format("task_files: pause failed gid={} error={}", task.gid,
                                               paused.error().to_string()));
    }
  }
  // The first successful probe counts as a change, so the front end gets a starting state. The
  // event carries the whole map, not just the entries that differ.
  const bool changed = !state.previous_files || *state.previous_files != *probed;
  if (changed) {
    nlohmann::json payload = nlohmann::json::object();
    for (const auto& [gid, file_state] : *probed) {
      payload[gid] = std::string(tasks::task_file_state_name(file_state));
    }
    (void)app.shell().emit("task-files:changed", payload);
  }
  state.previous_files = std::move(*probed);
}

// --- power-off -----------------------------------------------------------------

awaitable<void> power_off_step(App& app, MonitorState& state,
                               const std::vector<aria2::Aria2Task>& snapshot,
                               const std::vector<aria2::Aria2Task>& active) {
  std::size_t running = 0;
  for (const auto& task : active) {
    // A sharing task has its download behind it and must not hold up the power-off: with one
    // torrent seeding and one downloading, `running` is 1.
    const bool sharing = is_seeder(task) && (task.bittorrent || task.ed2k);
    if (!sharing) ++running;
  }
  // Tasks the program holds paused (hidden ones, those whose files vanished)
  // and tasks the user paused are not on their way to finishing: only a
  // queued ("waiting") task keeps the power-off waiting. The tick's snapshot
  // holds the whole waiting list with the hidden tasks already left out, so
  // the engine is not asked a second time.
  const std::size_t waiting =
      std::any_of(snapshot.begin(), snapshot.end(),
                  [](const aria2::Aria2Task& task) { return task.status == "waiting"; })
          ? 1
          : 0;
  bool wanted = false;
  // Without a config state `wanted` stays false and no power-off is requested.
  if (auto* config = app.state<config::RuntimeConfigState>()) {
    const config::RuntimeConfig snapshot = co_await config::runtime_config_snapshot(*config);
    wanted = snapshot.shutdown_when_complete;
  }
  const std::uint64_t count = completed_lifecycle_count().load(std::memory_order_relaxed);
  // This call runs even when `wanted` is false, because the tracker has to follow the count and
  // the running tasks on each tick that gets this far.
  if (!decide_power_off(state.power, count, running, waiting, wanted)) co_return;

  log::info(kMonitorLogTarget, "task_monitor: all downloads complete, shutdown requested");
  std::uint64_t generation = 0;
  // The countdown is started with the generation that belongs to this request, or with 0 when no
  // cancel state is registered.
  if (auto* holder = app.state<std::shared_ptr<services::power::ShutdownCancelState>>();
      holder != nullptr && *holder) {
    generation = services::power::begin_power_off_request(**holder);
  }
  (void)app.shell().emit("power:countdown", nlohmann::json(nullptr));
  services::power::spawn_shutdown_countdown(app, generation);
}

// --- one tick ------------------------------------------------------------------

awaitable<void> tick(App& app, tasks::TaskServiceState& tasks, MonitorState& state) {
  // The whole tick works on this one snapshot; if it cannot be fetched, the tick ends here and the
  // state is left untouched.
  auto snapshot = co_await tasks::fetch_task_snapshot(tasks, true);
  if (!snapshot) {
    log::debug(kMonitorLogTarget,
               "task_monitor: tell_active failed: " + snapshot.error().to_string());
    co_return;
  }
  auto selection = co_await reconcile_selection(app, tasks, *snapshot);
  // A failed selection pass does not stop the tick: the files, notices and power-off do not depend
  // on it.
  if (!selection) {
    log::warn(kSelectionLog,
              "bt_selection: reconciliation failed: " + selection.error().to_string());
  }
  co_await follow_files(app, tasks, state, *snapshot);

  // Copied from the snapshot, so a task that follow_files has just paused still counts as active
  // until the next tick.
  std::vector<aria2::Aria2Task> active;
  for (const auto& task : *snapshot) {
    if (task.status == "active") active.push_back(task);
  }
  auto sharing = initial_ed2k_sharing_scan(state.sharing, active);
  {
    auto registry = app.state_ptr<notifications::LinuxNotificationRegistry>();
    auto config = app.state_ptr<config::RuntimeConfigState>();
    if (registry && config) {
      // `active` is not moved here, because the loop below and the power-off step still read it.
      co_await notifications::notify_download_started(app.runtime(), app.shell(), *registry,
                                                      *config, tasks, active);
    }
  }
  for (const auto& view : sharing) {
    // The scan returns views, but the life-cycle handling takes the full task, so it is looked up
    // again by gid.
    auto found = std::find_if(active.begin(), active.end(),
                              [&](const aria2::Aria2Task& t) { return t.gid == view.gid; });
    if (found == active.end()) continue;
    std::string tag(kTagP2pDownloadComplete);
    LifecycleStates states = lifecycle_states(app);
    auto handled = co_await process_task_lifecycle(std::move(states), *found, std::move(tag), true);
    if (!handled) {
      log::warn(kMonitorLogTarget,
                fmt::format("task_monitor: ED2K sharing lifecycle failed gid={}: {}", view.gid,
                            handled.error().to_string()));
    }
  }
  // Comes last so that the completion count is read after this tick's life-cycle handling.
  co_await power_off_step(app, state, *snapshot, active);
}

}  // namespace

// The gid key is present even without a hash, so the result is not empty.
std::vector<std::string> ed2k_identity_keys(const aria2::Aria2Task& task) {
  std::vector<std::string> keys{"ed2k:" + task.gid};
  if (task.ed2k && task.ed2k->hash && !task.ed2k->hash->empty()) {
    keys.push_back("ed2k:" + *task.ed2k->hash);
  }
  return keys;
}

std::vector<TaskMonitorView> initial_ed2k_sharing_scan(Ed2kSharingState& state,
                                                       const std::vector<aria2::Aria2Task>& tasks) {
  std::vector<TaskMonitorView> result;
  for (const auto& task : tasks) {
    if (!task.ed2k || is_bt_metadata_fetch(task)) continue;
    const auto keys = ed2k_identity_keys(task);
    // Both keys go into the baseline, so a task seen at the start is recognised later by its gid
    // or by its hash.
    if (!state.initialised) state.suppressed.insert(keys.begin(), keys.end());
    const bool shares = task.status == "active" && is_seeder(task) && !task.bittorrent;
    if (!shares) continue;
    // The hash is preferred to the gid here: the same file added again under a new gid gives the
    // same key and is not announced twice.
    const std::string key = task.ed2k->hash && !task.ed2k->hash->empty()
                                ? "ed2k:" + *task.ed2k->hash
                                : "ed2k:" + task.gid;
    // The key is recorded even if the task is suppressed or this is the first scan; a sharing task
    // is therefore fresh just once per state.
    const bool fresh = state.announced.insert(key).second;
    const bool suppressed = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
      return state.suppressed.contains(k);
    });
    if (fresh && state.initialised && !suppressed) result.push_back(monitor_task_view(task));
  }
  if (!state.initialised) {
    log::debug(kMonitorLogTarget,
               fmt::format("task_monitor: initial ED2K sharing scan suppressed {} "
                           "pre-existing tasks",
                           tasks.size()));
  }
  // Set even when the list was empty. From then on nothing more is added to the suppressed set.
  state.initialised = true;
  return result;
}

std::vector<std::uint32_t> auto_selection_file_indexes(const std::vector<aria2::Aria2File>& files,
                                                       bool only_selected) {
  std::vector<std::uint32_t> indexes;
  for (const auto& file : files) {
    if (only_selected && file.selected != "true") continue;
    // std::from_chars takes no leading plus sign, so one is removed first. "+7" gives 7, while
    // "+", "7a", "-1" and "4294967296" are skipped: the number must fill the whole text and fit in
    // 32 bits.
    std::string_view text = file.index;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) continue;
    indexes.push_back(value);
  }
  return indexes;
}

// Example: count 0 with running 1 sets `downloads_seen` and returns false. Next, count 1 with
// nothing running or waiting and `wanted` true returns true. A further tick with count 1 returns
// false, because the request is already out and no new completion came.
bool decide_power_off(PowerOffTracker& tracker, std::uint64_t completion_count, std::size_t running,
                      std::size_t waiting, bool wanted) {
  const bool completed = completion_count != tracker.last_completion_count;
  tracker.last_completion_count = completion_count;
  // Just the sum matters, so a caller may pass 1 for "some are waiting". New work also clears an
  // earlier request.
  if (running + waiting > 0) {
    tracker.downloads_seen = true;
    tracker.shutdown_requested = false;
    return false;
  }
  // While idle after a request, another completion is needed before a second request can be made.
  if (tracker.shutdown_requested) {
    if (!completed) return false;
    tracker.shutdown_requested = false;
  }
  if (completed) {
    tracker.downloads_seen = true;
    tracker.completion_seen = true;
  }
  // Downloads that only failed are not "all downloads complete".
  if (!tracker.downloads_seen || !tracker.completion_seen || !wanted) return false;
  tracker.shutdown_requested = true;
  tracker.completion_seen = false;
  return true;
}

// The shared pointer is held by value in the coroutine and keeps the task service alive while the
// loop runs; `app` is a plain reference and must outlive it.
awaitable<void> task_monitor(App& app, std::shared_ptr<tasks::TaskServiceState> tasks,
                             StopReceiver stop) {
  MonitorState state;
  // Starts from the current count, so completions from before the monitor began do not look like
  // new ones.
  state.power.last_completion_count = completed_lifecycle_count().load(std::memory_order_relaxed);
  auto active = co_await tasks::tell_active(*tasks);
  // The baseline is taken before the loop. If the engine does not answer, an empty scan still
  // marks it as taken, with nothing suppressed.
  if (!active) {
    log::debug(kMonitorLogTarget,
               "task_monitor: initial tell_active failed: " + active.error().to_string());
    (void)initial_ed2k_sharing_scan(state.sharing, {});
  } else {
    (void)initial_ed2k_sharing_scan(state.sharing, *active);
  }
  Clock& clock = app_clock(app);
  for (;;) {
    // The stop is looked at here, between ticks, so a tick already under way runs to its end.
    const bool stopped = co_await clock.sleep_or_stop(kTaskMonitorPeriod, stop);
    if (stopped) {
      if (stop.value()) log::info(kMonitorLogTarget, "task_monitor: stopped");
      co_return;
    }
    co_await tick(app, *tasks, state);
  }
}

StopSender spawn_task_monitor(App& app, std::shared_ptr<tasks::TaskServiceState> tasks) {
  StopSender sender;
  // The receiver is taken before the task is spawned; the sender goes to the caller, who uses it
  // to end the loop.
  app.runtime().spawn(task_monitor(app, std::move(tasks), sender.subscribe()));
  return sender;
}

}  // namespace kestrune::monitor
