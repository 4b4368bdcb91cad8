/*
 * Takes an operation out of the starting state by submitting it, cancels operations, and clears
 * their hidden tasks out of the engine. A submission looks for an earlier result, finds the hidden
 * task, has the engine confirm the selection, and only then records the new state. The operations
 * table is the shared state: both functions that change it hold its lock across the journal write,
 * so the check, the journal entry and the table change form one step.
 */
#include "services/media/submission.h"

#include <optional>
#include <utility>

#include "services/media/journal.h"
#include "services/media/runtime.h"
#include "services/media/selection.h"
#include "services/tasks/policy.h"
#include "services/tasks/snapshot.h"
#include "services/tasks/task_service.h"

namespace kestrune::media {

using nlohmann::json;

namespace {

// The stored submitted operation of this id, if there is one.
awaitable<std::optional<Operation>> stored_submitted(MediaRuntime& runtime, Uuid id) {
  // The lock ends with this function and the caller gets a copy, so the stored record can change
  // afterwards; mark_submitted therefore looks the id up again.
  auto table = co_await runtime.operations_table.lock();
  auto it = table->find(id);
  if (it == table->end() || it->second.state != OperationState::Submitted) co_return std::nullopt;
  co_return it->second;
}

// The engine's hidden task with this gid; nothing when there is none.
awaitable<MediaResult<std::optional<aria2::Aria2Task>>> hidden_task(MediaRuntime& runtime,
                                                                    std::string gid) {
  auto tasks = co_await tasks::snapshot_task(*runtime.task_service);
  // A failed read is an error, while an absent task is an empty optional. The callers depend on
  // the difference: discard_media_task counts an absent task as success.
  if (!tasks) co_return std::unexpected(MediaErrorCode::Unavailable);
  for (auto& task : *tasks) {
    if (task.gid == gid) co_return std::optional<aria2::Aria2Task>(std::move(task));
  }
  co_return std::optional<aria2::Aria2Task>();
}

// Steps after the engine took the selection: journal, table, then the task shows.
awaitable<MediaResult<json>> mark_submitted(MediaRuntime& runtime, Uuid id) {
  auto table = co_await runtime.operations_table.lock();
  auto it = table->find(id);
  // The table was not locked during the engine call, so the record may have gone since the
  // submission began.
  if (it == table->end()) co_return std::unexpected(MediaErrorCode::NotFound);
  // The changes go into a copy, so a failed journal write leaves the stored record in its old
  // state.
  Operation submitted = it->second;
  submitted.state = OperationState::Submitted;
  submitted.error.reset();
  auto written = co_await journal_upsert(runtime.runtime, runtime.journal, submitted);
  if (!written) co_return std::unexpected(written.error());
  it->second = submitted;
  // Comes last so that a task whose submission could not be recorded stays hidden.
  co_await tasks::set_hidden_task(runtime.task_service->policy, submitted.gid, false);
  co_return submission_reply_json(submitted);
}

}  // namespace

json submission_reply_json(const Operation& operation) {
  json reply = json::object();
  reply["gid"] = operation.gid;
  reply["id"] = operation.id.to_string();
  reply["submissionId"] =
      operation.submission_id ? json(operation.submission_id->to_string()) : json(nullptr);
  return reply;
}

awaitable<MediaResult<json>> start_media_submission(std::shared_ptr<MediaRuntime> runtime,
                                                    Operation operation) {
  // Submissions run one at a time. A second request for the same id waits here, then finds the
  // first one's result below.
  auto submitting = co_await runtime->submission_lock.lock();
  auto done = co_await stored_submitted(*runtime, operation.id);
  // A repeated request gets the same reply without a second call to the engine.
  if (done) co_return submission_reply_json(*done);
  auto task = co_await hidden_task(*runtime, operation.gid);
  if (!task) co_return std::unexpected(task.error());
  if (!*task) co_return std::unexpected(MediaErrorCode::SourceExpired);
  // Must come before the selection is dereferenced below.
  if (!operation.selection) co_return std::unexpected(MediaErrorCode::Conflict);

  json options = media_selection_options(*operation.selection);
  auto confirmed = co_await confirm_media_selection(
      *runtime->task_service, std::move(**task), std::move(options), SelectionOrigin::Submission);
  if (!confirmed) co_return std::unexpected(MediaErrorCode::Unavailable);
  co_return co_await mark_submitted(*runtime, operation.id);
}

awaitable<MediaResult<json>> cancel_media_operation(MediaRuntime& runtime, Uuid id) {
  auto table = co_await runtime.operations_table.lock();
  Operation operation;
  if (auto it = table->find(id); it != table->end()) {
    operation = it->second;
  } else {
    // The limit applies to new records only; an operation already in the table can be cancelled
    // even when the table is full.
    if (table->size() >= kMaxOperations) co_return std::unexpected(MediaErrorCode::Unavailable);
    // Cancelled before its probe request arrived: the record makes the probe
    // route answer the cancelled view for this id.
    operation = new_operation(id, std::string(), unix_time_ms(), Format::Mp4);
  }
  if (operation.state == OperationState::Starting) {
    co_return std::unexpected(MediaErrorCode::Unavailable);
  }
  if (operation.state == OperationState::Submitted) {
    json reply = submission_reply_json(operation);
    reply["state"] = "submitted";
    co_return reply;
  }
  // An operation that is already cancelled also comes through here: it is journalled again and
  // gets the same reply.
  operation.state = OperationState::Cancelled;
  auto written = co_await journal_upsert(runtime.runtime, runtime.journal, operation);
  if (!written) co_return std::unexpected(written.error());
  table->insert_or_assign(id, std::move(operation));
  json reply = json::object();
  reply["id"] = id.to_string();
  reply["state"] = "cancelled";
  co_return reply;
}

awaitable<MediaResult<void>> discard_media_task(MediaRuntime& runtime, std::string gid) {
  auto task = co_await hidden_task(runtime, gid);
  if (!task) co_return std::unexpected(task.error());
  // A task that is already gone counts as discarded, so the call can be repeated.
  if (!*task) co_return MediaResult<void>{};
  tasks::TaskServiceState& tasks = *runtime.task_service;
  const std::string& status = (*task)->status;
  // aria2 drops a download result only for a stopped task, and these three states are the stopped
  // ones. Any other task has to be removed by force first.
  if (status != "error" && status != "removed" && status != "complete") {
    auto removed = co_await tasks::force_remove(tasks, gid);
    if (!removed) co_return std::unexpected(MediaErrorCode::Unavailable);
  }
  auto cleared = co_await tasks::remove_download_result(tasks, gid);
  if (!cleared) co_return std::unexpected(MediaErrorCode::Unavailable);
  co_return MediaResult<void>{};
}

}  // namespace kestrune::media
