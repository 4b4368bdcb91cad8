/*
 * Bridges the front end's task commands to the task services: each command reads its arguments,
 * finds what it needs in the app, awaits one service call and turns the outcome into JSON or an
 * error. The task commands share the TaskServiceState named by their "state" argument, while
 * delete_path works on the file system alone. Pausing and resuming also pass on the history
 * database, which may be absent. The two task deletion commands first collect the protected
 * download directories if a deletion mode was given, so that this set is ready before anything is
 * removed.
 */
#include "commands/task_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/log.h"
#include "commands/dispatcher.h"
#include "commands/record_args.h"
#include "commands/task_replies.h"
#include "database/history_db.h"
#include "services/fs/delete.h"
#include "services/tasks/deletion.h"
#include "services/tasks/file_states.h"
#include "services/tasks/pause.h"
#include "services/tasks/task_service.h"

namespace kestrune::commands {

namespace {

using nlohmann::json;
using tasks::TaskServiceState;

constexpr std::string_view kTaskOpsLogTarget = "kestrune_lib::commands::aria2";

// One item of aria2_batch_delete_tasks: {"gid", "deleteMode"} or [gid, deleteMode];
// the mode may be left out of the object and be null in either form.
struct BatchDeleteTaskTarget {
  std::string gid;
  std::optional<fsops::FileDeletionMode> delete_mode;
};

// The pointer parameter is unnamed and unread: its type alone selects this overload for
// BatchDeleteTaskTarget. The order of the fields below matters as well as their names, because the
// array form [gid, deleteMode] has no keys to go by.
const kestrune::record_io::RecordDesc& json_record(const BatchDeleteTaskTarget*) {
  namespace kj = kestrune::record_io;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const kj::RecordDesc desc{
      "BatchDeleteTaskTarget",
      {
          kj::field<&BatchDeleteTaskTarget::gid>("gid"),
          kj::field<&BatchDeleteTaskTarget::delete_mode>(
              "deleteMode", {.presence = kj::Presence::ObjectOptional}),
      }};
  return desc;
}

// --- pause and resume ------------------------------------------------------------

// The history database, or null when it is not open (the pause calls say so
// where they need it).
database::DatabaseState* history_of(App& app) {
  return app.state<database::DatabaseState>();
}

// Args is taken by value because a coroutine can suspend, and a reference to the caller's
// arguments could dangle by the time it resumes. The last argument of pause_tasks is the only
// difference in behaviour from the forced variant below.
awaitable<Result<json>> aria2_pause(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto& state = task_state(app, args);
  log::debug(kTaskOpsLogTarget, fmt::format("aria2:pause gid={}", gid));
  co_return text_reply(co_await tasks::pause_tasks(history_of(app), state, std::move(gid), false));
}

awaitable<Result<json>> aria2_force_pause(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto& state = task_state(app, args);
  log::debug(kTaskOpsLogTarget, fmt::format("aria2:force-pause gid={}", gid));
  co_return text_reply(co_await tasks::pause_tasks(history_of(app), state, std::move(gid), true));
}

// Takes no GID: the service picks the tasks itself, so there is nothing to validate besides the
// state.
awaitable<Result<json>> aria2_force_pause_all(App& app, Args args) {
  auto& state = task_state(app, args);
  co_return text_reply(co_await tasks::force_pause_all(history_of(app), state));
}

awaitable<Result<json>> aria2_unpause(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto& state = task_state(app, args);
  log::debug(kTaskOpsLogTarget, fmt::format("aria2:resume gid={}", gid));
  co_return text_reply(co_await tasks::unpause_task(history_of(app), state, std::move(gid)));
}

// Replies with two counts instead of a text, so it builds its JSON here and does not go through
// text_reply.
awaitable<Result<json>> aria2_resume_eligible(App& app, Args args) {
  auto& state = task_state(app, args);
  auto result = co_await tasks::resume_eligible_tasks(history_of(app), state);
  if (!result) co_return fail(result.error());
  log::info(kTaskOpsLogTarget, fmt::format("aria2:resume-eligible resumed={} blocked={}",
                                           result->resumed, result->blocked));
  co_return json{{"resumed", result->resumed}, {"blocked", result->blocked}};
}

// --- file states ---------------------------------------------------------------------

awaitable<Result<json>> task_file_states(App& app, Args args) {
  auto gids = args.required<std::vector<std::string>>("gids");
  auto& state = task_state(app, args);
  auto states = co_await tasks::task_file_states(app, state, std::move(gids));
  if (!states) co_return fail(states.error());
  // The serializer yields JSON text. Parsing it back makes the reply a structured value; returning
  // the text itself would send the front end one quoted string.
  co_return json::parse(tasks::serialize_task_file_state(*states));
}

// --- deletion ---------------------------------------------------------------------------

awaitable<Result<json>> aria2_delete_task(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto mode = args.optional<fsops::FileDeletionMode>("deleteMode");
  auto& state = task_state(app, args);
  tasks::PathSet protected_dirs;
  // Without a mode the set stays empty and a failing directory lookup cannot block the deletion.
  // With a mode, a failed lookup ends the command before any record or file is touched.
  if (mode) {
    auto dirs = tasks::protected_download_directories(app);
    if (!dirs) co_return fail(dirs.error());
    protected_dirs = std::move(*dirs);
  }
  auto deleted =
      co_await tasks::delete_task_records(app, state, protected_dirs, std::move(gid), mode);
  if (!deleted) co_return fail(deleted.error());
  co_return json(nullptr);
}

// Deletes many tasks and reports on each one. Errors found before the batch starts (its size, the
// protected directories) fail the whole command; once it runs, a failing task is listed in the
// reply and the command itself still succeeds.
awaitable<Result<json>> aria2_batch_delete_tasks(App& app, Args args) {
  auto targets = args.required<std::vector<BatchDeleteTaskTarget>>("tasks");
  auto& state = task_state(app, args);
  if (auto sized = tasks::check_batch_size(targets.size()); !sized) co_return fail(sized.error());
  tasks::PathSet protected_dirs;
  // One target with a mode is enough to need the directories, and they are looked up once for the
  // whole batch. With modes {none, none, set}, any_mode is true and the three targets share one
  // set.
  const bool any_mode = std::any_of(targets.begin(), targets.end(),
                                    [](const auto& t) { return t.delete_mode.has_value(); });
  if (any_mode) {
    auto dirs = tasks::protected_download_directories(app);
    if (!dirs) co_return fail(dirs.error());
    protected_dirs = std::move(*dirs);
  }
  std::vector<tasks::BatchDeletionTarget> batch;
  batch.reserve(targets.size());
  // The GIDs are copied, not moved, because the loop over the outcomes still needs them to name
  // each task in the reply.
  for (const auto& target : targets) batch.push_back({target.gid, target.delete_mode});
  auto outcomes = co_await tasks::delete_task_batch(app, state, protected_dirs, std::move(batch));
  tasks::BatchTaskResult result;
  // Outcomes are matched to targets by position, so delete_task_batch must return one outcome per
  // target in the same order. For three targets where the second fails, succeeded gets the first
  // and third GIDs, failed gets the second with its message, and the closing log line reads
  // finished=2 failed=1.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto& target = targets[i];
    const Result<void>& deleted = outcomes[i];
    if (deleted) {
      result.succeeded.push_back(std::move(target.gid));
      continue;
    }
    // The text is used twice, in the log and in the reply. The log call must also come before the
    // push_back below, which moves the GID out of the target.
    const std::string message = deleted.error().to_string();
    log::warn(kTaskOpsLogTarget,
              fmt::format("aria2:batch-operation-failed gid={} error={}", target.gid, message));
    result.failed.push_back(tasks::BatchTaskFailure{std::move(target.gid), message});
  }
  log::info(kTaskOpsLogTarget, fmt::format("aria2:batch-delete finished={} failed={}",
                                           result.succeeded.size(), result.failed.size()));
  co_return tasks::batch_task_result_json(result);
}

// --- delete_path ----------------------------------------------------------------------------

Result<json> delete_path(App&, const Args& args) {
  auto path = args.required<std::string>("path");
  auto mode = args.required<fsops::FileDeletionMode>("mode");
  auto deleted = fsops::delete_path_by_mode(std::move(path), mode);
  if (!deleted) return fail(deleted.error());
  return json(*deleted);
}

}  // namespace

void register_task_ops_commands(CommandTable& table) {
  table.add_async("aria2_pause", aria2_pause);
  table.add_async("aria2_force_pause", aria2_force_pause);
  table.add_async("aria2_force_pause_all", aria2_force_pause_all);
  table.add_async("aria2_unpause", aria2_unpause);
  table.add_async("aria2_resume_eligible", aria2_resume_eligible);
  table.add_async("task_file_states", task_file_states);
  table.add_async("aria2_delete_task", aria2_delete_task);
  table.add_async("aria2_batch_delete_tasks", aria2_batch_delete_tasks);
  // Deleting files is synchronous work, so this command is registered as blocking while the
  // coroutines above are registered as async.
  table.add_blocking("delete_path", delete_path);
}

}  // namespace kestrune::commands
