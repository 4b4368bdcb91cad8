#pragma once
// The task policy: four in-memory sets of gids through which the program
// remembers what the engine does not know about its tasks.
//
//   hidden            media probe tasks; left out of every list and count the user sees
//   media             media downloads whose track selection the program confirms itself
//   start-notification downloads that still owe the user a download-started notice
//   deletion-pending  tasks the program removed itself (deletion, completed-file rename)
//
// Nothing here is persisted; the sets start empty at every program start. No
// operation holds a set lock across an engine or database call.

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/awaitable.h"
#include "app/sync.h"
#include "aria2/model/task.h"

namespace kestrune::tasks {

using GidSet = std::unordered_set<std::string>;

class TaskPolicy {
 public:
  TaskPolicy() = default;
  TaskPolicy(const TaskPolicy&) = delete;
  TaskPolicy& operator=(const TaskPolicy&) = delete;

  RwProtected<GidSet> hidden_gids;
  RwProtected<GidSet> media_gids;
  RwProtected<GidSet> start_pending_gids;
  // A plain mutex: its critical sections are single hash-set steps, never across an await.
  std::mutex deleting_mutex;
  GidSet deleting_gids;  // guarded by deleting_mutex
  std::mutex announced_mutex;
  GidSet announced_adds;  // guarded by announced_mutex
};

// The first 16 of the 32 lower-case hex digits of a random version-4 UUID:
// a gid no engine task has yet.
[[nodiscard]] std::string generate_task_gid();

// --- hidden set ---
[[nodiscard]] awaitable<bool> has_hidden_tasks(TaskPolicy& policy);
[[nodiscard]] awaitable<bool> is_hidden_task(TaskPolicy& policy, std::string gid);
awaitable<void> set_hidden_task(TaskPolicy& policy, std::string gid, bool hidden);
[[nodiscard]] awaitable<GidSet> hidden_tasks(TaskPolicy& policy);

// --- media set ---
[[nodiscard]] awaitable<bool> is_media_task(TaskPolicy& policy, std::string gid);
[[nodiscard]] awaitable<GidSet> media_tasks(TaskPolicy& policy);
awaitable<void> set_media_task(TaskPolicy& policy, std::string gid, bool managed);
awaitable<void> clear_media_tasks(TaskPolicy& policy);

// --- start-notification set ---
awaitable<void> policy_insert_gid(TaskPolicy& policy, std::string gid);
// Removes the gid; true when it was present. Of two racing callers exactly one sees true.
[[nodiscard]] awaitable<bool> policy_take_gid(TaskPolicy& policy, std::string gid);
// Whether the gid is marked (for tests and diagnostics).
[[nodiscard]] awaitable<bool> is_start_pending(TaskPolicy& policy, std::string gid);

// Removes hidden tasks (order kept) and sets `selection_managed` on the rest
// from the media set. Holds the hidden set's read lock, then the media set's.
awaitable<void> filter_hidden_tasks(TaskPolicy& policy, std::vector<aria2::Aria2Task>& tasks);

// --- deletion-pending set (blocking; one hash-set step each) ---
void mark_deletion_pending(TaskPolicy& policy, const std::string& gid);
[[nodiscard]] bool is_deletion_pending(TaskPolicy& policy, const std::string& gid);
void clear_deletion_pending(TaskPolicy& policy, const std::string& gid);

// --- announced-add set (blocking; one hash-set step each) ---
// A submission announces its new task itself (tasks:changed); the engine's
// start notice that follows the add is then no news. The mark goes on before
// the engine call, so the notice cannot come first; the notice, a pause, the
// end of the task or a failed add takes it off.
void mark_add_announced(TaskPolicy& policy, const std::string& gid);
// Removes the mark; true when it was there.
[[nodiscard]] bool take_add_announced(TaskPolicy& policy, const std::string& gid);

// Empties the deletion-pending and announced-add sets, then the
// start-notification set (engine start).
awaitable<void> reset_policy_sets(TaskPolicy& policy);

// A BitTorrent task stopped before downloading, waiting for its choice of files:
// status "waiting" or "paused" and file-selection state "awaiting" or "ready".
[[nodiscard]] bool is_selection_pending(const aria2::Aria2Task& task);

}  // namespace kestrune::tasks
