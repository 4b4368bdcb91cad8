/*
 * Pauses and resumes engine tasks while keeping the deferred flag of bt_selection in step. The
 * commands that change tasks hold state.operation_lock across their database and engine steps, so
 * they do not interleave with each other. Pausing writes the flag before calling the engine;
 * resuming clears it only after the engine has accepted. force_pause_all additionally polls the
 * engine, outside the lock, until the tasks it noted at the start no longer run.
 */
#include "services/tasks/pause.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "app/log.h"
#include "app/sync.h"
#include "aria2/rpc.h"
#include "database/history_db.h"
#include "database/selection.h"
#include "record_io/reader.h"
#include "services/tasks/internal.h"
#include "services/tasks/snapshot.h"
#include "services/tasks/task_service.h"
#include "shell/shell.h"

namespace kestrune::tasks {

Result<void> emit_download_pause_event(Shell& shell, std::string_view gid) {
  return shell.emit(kDownloadPauseEvent, nlohmann::json{{"gid", std::string(gid)}});
}

using aria2::Aria2Task;
using nlohmann::json;

namespace {

// tellWaiting is read this many tasks at a time.
constexpr std::int64_t kWaitingPage = 1000;

// The engine takes positional parameters, so a gid "ab12" is sent as ["ab12"].
json gid_params(const std::string& gid) {
  json params = json::array();
  params.push_back(gid);
  return params;
}

// What a pause-all asked of the engine: everything (forcePauseAll), or only
// the visible active tasks listed here (hidden tasks exist).
struct PauseAllOutcome {
  std::string text;
  // nullopt means forcePauseAll was used. An empty list is different: hidden tasks exist, but no
  // active task was there to pause.
  std::optional<std::vector<std::string>> paused_one_by_one;
};

awaitable<Result<PauseAllOutcome>> pause_all_locked(database::DatabaseState* history,
                                                    TaskServiceState& state) {
  // Looked up first, so that without a history database the call fails before the engine is
  // touched.
  auto db = database_of(history);
  if (!db) co_return fail(db.error());
  auto defer_all = [](database::Connection& c) {
    // There is no WHERE clause: every stored selection is deferred, whether or not its task is
    // running now.
    return database::db_execute_no_params(c, "UPDATE bt_selection SET deferred=1");
  };
  auto deferred = co_await database::with_database(**db, defer_all);
  if (!deferred) co_return fail(deferred.error());

  co_await clear_media_tasks(state.policy);
  // forcePauseAll cannot leave out single tasks, so any hidden task forces the gid-by-gid path
  // below.
  const bool hidden = co_await has_hidden_tasks(state.policy);
  if (!hidden) {
    auto text = co_await aria2::json_rpc_call<std::string>(state.rpc, "forcePauseAll");
    if (!text) co_return fail(text.error());
    PauseAllOutcome outcome{std::move(*text), std::nullopt};
    co_return outcome;
  }

  auto active = co_await tell_active(state);
  if (!active) co_return fail(active.error());
  std::vector<std::string> gids;
  gids.reserve(active->size());
  for (const auto& task : *active) gids.push_back(task.gid);
  if (gids.empty()) {
    PauseAllOutcome outcome{"OK", gids};
    co_return outcome;
  }
  std::vector<EngineCall> calls;
  calls.reserve(gids.size());
  for (const auto& gid : gids) calls.push_back(EngineCall{"forcePause", gid_params(gid)});
  auto results = co_await multicall(state, std::move(calls));
  if (!results) co_return fail(results.error());
  // The calls were built in the order of gids, which lets results be matched to gids by position.
  // A reported error fails the whole command, although other tasks of the batch may already be
  // paused.
  auto checked = task_rpc_error("pause", gids, *results);
  if (!checked) co_return fail(checked.error());
  PauseAllOutcome outcome{"OK", std::move(gids)};
  co_return outcome;
}

// Takes the lock for pause_all_locked, which expects its caller to hold it; the guard lasts until
// the inner coroutine has finished.
awaitable<Result<PauseAllOutcome>> pause_all(database::DatabaseState* history,
                                             TaskServiceState& state) {
  auto guard = co_await state.operation_lock.lock();
  co_return co_await pause_all_locked(history, state);
}

using TaskLists = std::pair<std::vector<Aria2Task>, std::vector<Aria2Task>>;

// One engine sub-call's task list, or its fault as the error the single call
// would have given.
Result<std::vector<Aria2Task>> read_task_list(aria2::MulticallItem&& item) {
  return aria2::read_multicall_item<std::vector<Aria2Task>>(std::move(item), "Invalid task list: ");
}

// The visible active tasks and the first 1000 waiting tasks, fetched together
// in one multicall so that the two lists describe the same moment.
awaitable<Result<TaskLists>> active_and_waiting(TaskServiceState& state) {
  std::vector<EngineCall> calls;
  calls.push_back(EngineCall{"tellActive", json::array()});
  json page = json::array();
  page.push_back(0);
  page.push_back(kWaitingPage);
  calls.push_back(EngineCall{"tellWaiting", std::move(page)});
  auto results = co_await multicall(state, std::move(calls));
  if (!results) co_return fail(results.error());
  auto& items = results->items;
  // Both items are indexed below, so any other count has to be refused here.
  if (items.size() != 2) {
    co_return fail(AppError::aria2(
        fmt::format("aria2 returned {} results for 2 task list calls", items.size())));
  }
  auto active = read_task_list(std::move(items[0]));
  if (!active) co_return fail(active.error());
  auto waiting = read_task_list(std::move(items[1]));
  if (!waiting) co_return fail(waiting.error());
  // Only the active list is filtered; hidden tasks in the waiting list stay in the result.
  co_await filter_hidden_tasks(state.policy, *active);
  TaskLists lists{std::move(*active), std::move(*waiting)};
  co_return lists;
}

// A target counts as stopped once it is paused, has another status or has left both lists. The
// engine's waiting list also holds paused tasks, hence the status test.
bool still_running(const GidSet& targets, const Aria2Task& task) {
  return (task.status == "waiting" || task.status == "active") && targets.contains(task.gid);
}

}  // namespace

awaitable<Result<std::string>> pause_tasks(database::DatabaseState* history,
                                           TaskServiceState& state, std::optional<std::string> gid,
                                           bool force) {
  if (!gid) {
    // Pausing all is always forced.
    auto outcome = co_await pause_all(history, state);
    if (!outcome) co_return fail(outcome.error());
    co_return std::move(outcome->text);
  }
  // Taken only after the pause-all branch, because pause_all acquires the same lock itself.
  auto guard = co_await state.operation_lock.lock();
  auto db = database_of(history);
  if (!db) co_return fail(db.error());
  // The flag is stored before the engine call, so a database failure leaves the task running as it
  // was.
  auto deferred = co_await database::set_bt_selection_deferred(**db, *gid, true);
  if (!deferred) co_return fail(deferred.error());
  if (force) co_return co_await force_pause(state, std::move(*gid));
  co_return co_await aria2::json_rpc_call<std::string>(state.rpc, "pause", gid_params(*gid));
}

void filter_pausable_tasks(GidSet& targets, Aria2Task task) {
  if (task.status == "waiting" || task.status == "active") targets.insert(std::move(task.gid));
}

awaitable<Result<std::string>> force_pause_all(database::DatabaseState* history,
                                               TaskServiceState& state, PauseAllWait wait) {
  // The targets are fixed before pausing. A task added later is not among them and cannot keep the
  // wait below going.
  auto lists = co_await active_and_waiting(state);
  if (!lists) co_return fail(lists.error());
  GidSet targets;
  for (auto& task : lists->first) filter_pausable_tasks(targets, std::move(task));
  for (auto& task : lists->second) filter_pausable_tasks(targets, std::move(task));
  log::info(kCommandsLogTarget, fmt::format("aria2:pause-all count={}", targets.size()));

  auto outcome = co_await pause_all(history, state);
  if (!outcome) co_return fail(outcome.error());
  // With hidden tasks the engine was asked to pause only the visible active
  // tasks; waiting tasks and hidden ones stay as they are, so waiting for them
  // would only ever time out.
  if (outcome->paused_one_by_one) {
    const std::unordered_set<std::string> paused(outcome->paused_one_by_one->begin(),
                                                 outcome->paused_one_by_one->end());
    // If nothing was paused one by one, this empties targets and the first check below succeeds at
    // once.
    std::erase_if(targets, [&](const std::string& gid) { return !paused.contains(gid); });
  }

  // Reading comes before sleeping, so tasks that are already paused cost no delay. With
  // wait.checks = 3 and a task that keeps running, the lists are read three times with a sleep
  // after each, and the timeout follows the third sleep. Even a value of 0 allows one read.
  for (int check = 1;; ++check) {
    auto now = co_await active_and_waiting(state);
    if (!now) co_return fail(now.error());
    bool running = false;
    for (const auto& task : now->first) running = running || still_running(targets, task);
    for (const auto& task : now->second) running = running || still_running(targets, task);
    if (!running) co_return std::move(outcome->text);
    co_await sleep_for(wait.interval);
    if (check >= wait.checks) {
      co_return fail(AppError::aria2("Timed out while waiting for all tasks to pause"));
    }
  }
}

awaitable<Result<ResumeEligibleResult>> resume_eligible_tasks(database::DatabaseState* history,
                                                              TaskServiceState& state) {
  auto guard = co_await state.operation_lock.lock();
  // Read before anything is resumed; the flag clearing at the end depends on these older statuses.
  auto snapshot = co_await fetch_task_snapshot(state, false);
  if (!snapshot) co_return fail(snapshot.error());

  std::vector<Aria2Task> paused;
  // A full page means more may follow: after 1000 tasks at offset 0 the next read starts at 1000,
  // and a shorter or empty page ends the loop.
  for (std::int64_t offset = 0;; offset += kWaitingPage) {
    auto page = co_await tell_waiting(state, offset, kWaitingPage);
    if (!page) co_return fail(page.error());
    const bool full = static_cast<std::int64_t>(page->size()) >= kWaitingPage;
    for (auto& task : *page) {
      if (task.status == "paused") paused.push_back(std::move(task));
    }
    if (!full) break;
  }

  ResumeEligibleResult result;
  std::vector<std::string> candidates;
  for (const auto& task : paused) {
    const bool hidden = co_await is_hidden_task(state.policy, task.gid);
    // Tasks still waiting for a file or track choice, and hidden ones, are counted as blocked and
    // left paused.
    if (hidden || is_selection_pending(task) ||
        (task.media && task.media->state == "awaiting-selection")) {
      ++result.blocked;
      continue;
    }
    candidates.push_back(task.gid);
  }

  if (!candidates.empty()) {
    // All rechecks finish before the unpause batch is built, so a failing recheck returns with no
    // task resumed by this call.
    for (const auto& gid : candidates) {
      auto rechecked = co_await recheck_missing_files(state, gid);
      if (!rechecked) co_return fail(rechecked.error());
    }
    std::vector<EngineCall> calls;
    calls.reserve(candidates.size());
    for (const auto& gid : candidates) calls.push_back(EngineCall{"unpause", gid_params(gid)});
    auto results = co_await multicall(state, std::move(calls));
    if (!results) co_return fail(results.error());
    auto checked = task_rpc_error("resume", candidates, *results);
    if (!checked) co_return fail(checked.error());
    // Reached only if task_rpc_error found nothing to report, so the full candidate count is
    // right.
    result.resumed = candidates.size();
  }

  std::vector<std::string> undefer;
  for (const auto& task : *snapshot) {
    // Tasks resumed above still read "paused" in the earlier snapshot, which is how they get into
    // this list. Only a pending selection excludes a task here; the media state is not consulted.
    if (task.status == "paused" && !is_selection_pending(task)) undefer.push_back(task.gid);
  }
  if (!undefer.empty()) {
    // Looked up only when there is a flag to clear, so a missing history database does not fail a
    // call that has none.
    auto db = database_of(history);
    if (!db) co_return fail(db.error());
    // One hold of the connection for the whole list; the first failure stops.
    auto clear = [&undefer](database::Connection& c) -> Result<void> {
      for (const auto& gid : undefer) {
        auto done = database::set_bt_selection_deferred(c, gid, false);
        if (!done) return done;
      }
      return {};
    };
    auto cleared = co_await database::with_database(**db, clear);
    if (!cleared) co_return fail(cleared.error());
  }
  co_return result;
}

awaitable<Result<std::string>> unpause_task(database::DatabaseState* history,
                                            TaskServiceState& state, std::string gid) {
  auto guard = co_await state.operation_lock.lock();
  // The reverse of pausing: the engine goes first, so a refused unpause leaves the deferred flag
  // set. An error from the database steps below therefore does not mean that the task is still
  // paused.
  auto text = co_await unpause(state, gid);
  if (!text) co_return fail(text.error());
  auto db = database_of(history);
  if (!db) co_return fail(db.error());
  auto cleared = co_await database::set_bt_selection_deferred(**db, std::move(gid), false);
  if (!cleared) co_return fail(cleared.error());
  co_return std::move(*text);
}

}  // namespace kestrune::tasks
