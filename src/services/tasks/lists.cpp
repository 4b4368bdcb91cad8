/*
 * Rebuilds tasks from history rows and serves the task lists by type. A list is fetched from the
 * engine, annotated with the selection state and then stripped of hidden tasks. A database error
 * during annotation is tolerated and logged once per outage, using a flag kept in the App; other
 * errors end the call.
 */
#include "services/tasks/lists.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/log.h"
#include "services/tasks/selection.h"
#include "services/tasks/snapshot.h"
#include "services/tasks/task_service.h"

namespace kestrune::tasks {

using aria2::Aria2Task;
using nlohmann::json;

Aria2Task task_from_history_record(const database::HistoryRecord& record) {
  Aria2Task task;
  task.gid = record.gid;
  task.status = record.status;
  task.dir = record.dir.value_or(std::string());
  // Exceptions are turned off, so malformed text yields a discarded value and the task is returned
  // with gid, status and dir but no files.
  const json meta = json::parse(record.meta.value_or("{}"), nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return task;
  auto files = meta.find("files");
  if (files == meta.end() || !files->is_array()) return task;
  for (const json& element : *files) {
    aria2::Aria2File file;
    // The default applies when "selected" is absent or not a string. An element that is no object
    // still adds a file, so the file count matches the array.
    file.selected = "true";
    if (element.is_object()) {
      if (auto path = element.find("path"); path != element.end() && path->is_string()) {
        file.path = path->get<std::string>();
      }
      if (auto selected = element.find("selected");
          selected != element.end() && selected->is_string()) {
        file.selected = selected->get<std::string>();
      }
    }
    task.files.push_back(std::move(file));
  }
  return task;
}

namespace {

// Whether the lists have said, since the database last answered, that they go
// out without the selection annotation.
struct SelectionAnnotationNotice {
  std::atomic<bool> logged{false};
};

// The lock makes lookup and creation one step; otherwise two concurrent first calls could both
// find nothing and both emplace.
SelectionAnnotationNotice& selection_annotation_notice(App& app) {
  static std::mutex registration;
  std::lock_guard lk(registration);
  if (auto* notice = app.state<SelectionAnnotationNotice>()) return *notice;
  return app.emplace<SelectionAnnotationNotice>();
}

}  // namespace

awaitable<Result<std::vector<Aria2Task>>> fetch_task_list(App& app, TaskServiceState& state,
                                                          std::string type, std::uint64_t limit) {
  // Clamped before the cast: a limit of 2^63 would otherwise turn negative. The "active" and "all"
  // branches do not use it.
  const auto num = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  Result<std::vector<Aria2Task>> tasks;
  if (type == "waiting") {
    tasks = co_await tell_waiting(state, 0, num);
  } else if (type == "active") {
    tasks = co_await fetch_task_snapshot(state, false);
  } else if (type == "all") {
    tasks = co_await fetch_task_snapshot(state, true);
  } else {
    tasks = co_await tell_stopped(state, 0, num);
  }
  if (!tasks) co_return tasks;
  auto annotated = co_await apply_bt_selection_state(app, state, *tasks);
  auto& notice = selection_annotation_notice(app);
  if (annotated) {
    // A success rearms the warning, so the next outage is logged again.
    notice.logged.store(false);
  } else if (annotated.error().kind() == AppError::Kind::Database) {
    // The engine's tasks are still the user's downloads: without the history
    // they go out without the file-selection annotation.
    if (!notice.logged.exchange(true)) {
      // exchange returns the previous value, so of several calls failing at once only the first
      // gets here.
      log::warn("kestrune_lib::services::tasks",
                "tasks:list-without-selection error=" + annotated.error().to_string());
    }
  } else {
    co_return fail(annotated.error());
  }
  co_await filter_hidden_tasks(state.policy, *tasks);
  co_return tasks;
}

}  // namespace kestrune::tasks
