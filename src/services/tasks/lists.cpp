#include "services/tasks/lists.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "services/tasks/task_service.h"
#include "services/tasks/selection.h"
#include "services/tasks/snapshot.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::tasks {

using aria2::Aria2Task;
using nlohmann::json;

Aria2Task task_from_history_record(const database::HistoryRecord& record) {
  Aria2Task task;
  task.gid = record.gid;
  task.status = record.status;
  task.dir = record.dir.value_or(std::string());
  const json meta = json::parse(record.meta.value_or("{}"), nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return task;
  auto files = meta.find("files");
  if (files == meta.end() || !files->is_array()) return task;
  for (const json& element : *files) {
    aria2::Aria2File file;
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

awaitable<Result<std::vector<Aria2Task>>> fetch_task_list(App& app, TaskServiceState& state,
                                                          std::string type, std::uint64_t limit) {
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
  if (!annotated) co_return fail(annotated.error());
  co_await filter_hidden_tasks(state.policy, *tasks);
  co_return tasks;
}

}  // namespace kestrune::tasks
