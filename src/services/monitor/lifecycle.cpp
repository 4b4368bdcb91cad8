#include "services/monitor/lifecycle.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "app/app.h"
#include "app/log.h"
#include "database/history.h"
#include "database/history_db.h"
#include "database/selection.h"
#include "services/config/runtime_config.h"
#include "services/media/selection.h"
#include "services/notifications/registry.h"
#include "services/notifications/service.h"
#include "services/tasks/history_record.h"
#include "services/tasks/task_service.h"
#include "services/tasks/view.h"
#include "shell/shell.h"

namespace kestrune::monitor {
namespace {

bool is_known_tag(std::string_view tag) {
  return tag == kTagComplete || tag == kTagP2pDownloadComplete || tag == kTagError;
}

// The media options of a task's engine options, sorted by name, into the meta.
awaitable<void> add_media_options(tasks::TaskServiceState& tasks, database::HistoryRecord& record,
                                  const std::string& gid) {
  auto options = co_await tasks::get_option(tasks, gid);
  if (!options) {
    log::warn(kMonitorLogTarget,
              fmt::format("media: options unavailable for history gid={} error={}", gid,
                          options.error().to_string()));
    co_return;
  }
  nlohmann::json media = nlohmann::json::object();
  if (options->is_object()) {
    for (auto& [name, value] : options->items()) {
      if (media::is_media_option_name(name)) media[name] = value;
    }
  }
  auto meta = nlohmann::json::parse(record.meta.value_or("{}"), nullptr, false);
  if (!meta.is_object()) meta = nlohmann::json::object();
  meta["mediaOptions"] = std::move(media);
  record.meta = meta.dump();
}

// Step 7: the history row. Failures are logged and the caller goes on. While
// history.db is not open, a finished or failed task's row (and the end of its
// file choice) is kept and written when the database opens, so no finished
// download is lost from the history.
awaitable<Result<void>> persist(database::DatabaseState* db, tasks::TaskServiceState* tasks,
                                const TaskMonitorView& view, std::string_view tag) {
  if (db == nullptr) {
    co_return fail(AppError::store("History database is unavailable during lifecycle processing"));
  }
  if (!is_known_tag(tag) && !co_await database::database_is_available(*db)) {
    co_return Result<void>{};
  }
  // Built now, so completed_at is when the task ended; added_at is replaced by
  // the stored creation time when there is one.
  database::HistoryRecord record = build_history_record(view, tag, std::nullopt);
  if (view.media && tasks != nullptr) co_await add_media_options(*tasks, record, view.gid);
  const bool known = is_known_tag(tag);
  auto write = [record = std::move(record), known](database::Connection& c) -> Result<void> {
    database::HistoryRecord row = record;
    // Once a task has ended its automatic file choice no longer applies.
    if (known) {
      if (auto deleted = database::delete_bt_selection(c, row.gid); !deleted) return deleted;
    }
    auto birth = database::get_task_birth(c, row.gid);
    if (!birth) return fail(birth.error());
    if (*birth) row.added_at = **birth;
    if (row.added_at) {
      if (auto inserted = database::insert_task_birth(c, row.gid, *row.added_at); !inserted) {
        return inserted;
      }
    }
    return database::upsert_history_record(c, row);
  };
  auto written = co_await database::write_or_defer(*db, std::move(write));
  if (!written) co_return fail(written.error());
  if (!*written) {
    log::info(
        kMonitorLogTarget,
        fmt::format("task_lifecycle:history-deferred gid={} reason=database-closed", view.gid));
  }
  co_return Result<void>{};
}

}  // namespace

std::atomic<std::uint64_t>& completed_lifecycle_count() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

bool is_bt_metadata_fetch(const aria2::Aria2Task& task) {
  // A magnet's metadata step names its only file "[METADATA]…" until the
  // torrent it fetched takes over, finished or not: it is no download of its own.
  if (task.files.size() == 1 && task.files.front().path.starts_with("[METADATA]")) return true;
  if (!task.bittorrent || task.bittorrent->info) return false;
  const auto& state = task.bittorrent->state;
  return state && (*state == "adding" || *state == "downloadingMetadata");
}

LifecycleStates lifecycle_states(App& app) {
  return LifecycleStates{app.runtime(),
                         app.shell(),
                         app.state_ptr<tasks::TaskServiceState>(),
                         app.state<database::DatabaseState>(),
                         app.state<config::RuntimeConfigState>(),
                         app.state_ptr<notifications::LinuxNotificationRegistry>()};
}

awaitable<Result<void>> process_task_lifecycle(LifecycleStates states, aria2::Aria2Task task,
                                               std::string tag, bool announce) {
  const std::shared_ptr<tasks::TaskServiceState> tasks = states.tasks;
  // 1-2. Tasks the program keeps to itself, and metadata fetches.
  if (tasks) {
    const bool hidden = co_await tasks::is_hidden_task(tasks->policy, task.gid);
    if (hidden) co_return Result<void>{};
  }
  if (is_bt_metadata_fetch(task)) co_return Result<void>{};

  // 3. A task that finished before its start was announced gets only the
  // completion: a start notice now would be a second notification for one
  // file, arriving together with the first.
  if (tasks) (void)co_await tasks::policy_take_gid(tasks->policy, task.gid);

  // 4. Life-cycle handlings run one at a time and never beside a submission.
  std::optional<AsyncMutex::Guard> operation;
  if (tasks) {
    auto guard = co_await tasks->operation_lock.lock();
    operation.emplace(std::move(guard));
    if (tasks::is_deletion_pending(tasks->policy, task.gid)) co_return Result<void>{};
  }

  // 5.
  const TaskMonitorView view = monitor_task_view(task);
  if (is_known_tag(tag) && states.history == nullptr) {
    co_return fail(AppError::store("History database is unavailable during lifecycle processing"));
  }

  // 6-7. The file choice ends and the row is written together, now or, while
  // the database is not open, when it opens.
  auto persisted = co_await persist(states.history, tasks.get(), view, tag);
  if (!persisted) {
    log::warn(kMonitorLogTarget, fmt::format("task_lifecycle:persist-failed gid={} error={}",
                                             view.gid, persisted.error().to_string()));
  }
  if (!announce) co_return Result<void>{};

  // 9-10.
  if (tag == kTagComplete || tag == kTagP2pDownloadComplete) {
    completed_lifecycle_count().fetch_add(1, std::memory_order_relaxed);
  }
  config::RuntimeConfig config = config::runtime_config_default();
  if (states.runtime_config != nullptr) {
    config = co_await config::runtime_config_snapshot(*states.runtime_config);
  } else {
    log::warn(kMonitorLogTarget, "notification:runtime-config-unavailable fallback=defaults");
  }

  // 11-12.
  const bool webview_alive = states.shell.window_exists("main");
  log::info("task_lifecycle", "task_lifecycle_event",
            {{"event", tag},
             {"gid", view.gid},
             {"task_name", view.name},
             {"webview_alive", webview_alive ? "true" : "false"}});
  auto emitted = states.shell.emit(tag, lifecycle_payload(view));
  if (!emitted) {
    log::warn(kMonitorLogTarget, fmt::format("task_lifecycle: failed to emit {}: {}", tag,
                                             emitted.error().to_string()));
  }

  // 13.
  if (is_known_tag(tag) && states.notifications) {
    co_await notifications::notify_task_lifecycle(
        states.runtime, states.shell, *states.notifications, tag, view, view.gid, config);
  }
  co_return Result<void>{};
}

}  // namespace kestrune::monitor
