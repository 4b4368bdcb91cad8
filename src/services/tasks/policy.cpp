/*
 * Reads and updates the gid sets of the task policy, plus two helpers that need no set: making a
 * gid and judging a task's file choice. Three sets sit behind read/write locks that are awaited,
 * so their functions are coroutines and take the gid by value, which keeps the string alive while
 * they wait. The deletion and announced-add sets use plain mutexes and can be changed from code
 * that cannot await. The list filter joins the hidden and media sets to shape what a snapshot
 * shows.
 */
#include "services/tasks/policy.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <array>

namespace kestrune::tasks {

std::string generate_task_gid() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                      '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string gid;
  gid.reserve(16);
  // Eight bytes give sixteen digits, high half first: a byte 0xa7 becomes "a7". Byte 6 carries the
  // UUID version in its high half, so the thirteenth digit is always 4 and 60 bits stay random.
  for (std::size_t i = 0; i < 8; ++i) {
    gid.push_back(kHex[uuid[i] >> 4]);
    gid.push_back(kHex[uuid[i] & 0x0f]);
  }
  return gid;
}

awaitable<bool> has_hidden_tasks(TaskPolicy& policy) {
  auto hidden = co_await policy.hidden_gids.read();
  co_return !hidden->empty();
}

awaitable<bool> is_hidden_task(TaskPolicy& policy, std::string gid) {
  auto hidden = co_await policy.hidden_gids.read();
  co_return hidden->contains(gid);
}

awaitable<void> set_hidden_task(TaskPolicy& policy, std::string gid, bool hidden) {
  auto set = co_await policy.hidden_gids.write();
  if (hidden) {
    set->insert(std::move(gid));
  } else {
    set->erase(gid);
  }
}

awaitable<GidSet> hidden_tasks(TaskPolicy& policy) {
  auto hidden = co_await policy.hidden_gids.read();
  // Copied while the read lock is held, so the caller can keep the set across later awaits. It
  // does not follow changes made after this point.
  GidSet copy = *hidden;
  co_return copy;
}

awaitable<bool> is_media_task(TaskPolicy& policy, std::string gid) {
  auto media = co_await policy.media_gids.read();
  co_return media->contains(gid);
}

awaitable<GidSet> media_tasks(TaskPolicy& policy) {
  auto media = co_await policy.media_gids.read();
  GidSet copy = *media;
  co_return copy;
}

awaitable<void> set_media_task(TaskPolicy& policy, std::string gid, bool managed) {
  auto set = co_await policy.media_gids.write();
  if (managed) {
    set->insert(std::move(gid));
  } else {
    set->erase(gid);
  }
}

awaitable<void> clear_media_tasks(TaskPolicy& policy) {
  auto set = co_await policy.media_gids.write();
  set->clear();
}

awaitable<void> policy_insert_gid(TaskPolicy& policy, std::string gid) {
  auto set = co_await policy.start_pending_gids.write();
  set->insert(std::move(gid));
}

awaitable<bool> policy_take_gid(TaskPolicy& policy, std::string gid) {
  auto set = co_await policy.start_pending_gids.write();
  co_return set->erase(gid) > 0;
}

awaitable<bool> is_start_pending(TaskPolicy& policy, std::string gid) {
  auto set = co_await policy.start_pending_gids.read();
  co_return set->contains(gid);
}

awaitable<void> filter_hidden_tasks(TaskPolicy& policy, std::vector<aria2::Aria2Task>& tasks) {
  // Lock order: hidden before media, both for reading, each taken once per call.
  auto hidden = co_await policy.hidden_gids.read();
  if (!hidden->empty()) {
    std::erase_if(tasks, [&](const aria2::Aria2Task& t) { return hidden->contains(t.gid); });
  }
  auto media = co_await policy.media_gids.read();
  // Assigned on each remaining task, so a flag left true earlier is reset when the gid is no
  // longer in the media set. The hidden set's lock is still held here.
  for (auto& task : tasks) task.selection_managed = !media->empty() && media->contains(task.gid);
}

void mark_deletion_pending(TaskPolicy& policy, const std::string& gid) {
  std::lock_guard lock(policy.deleting_mutex);
  policy.deleting_gids.insert(gid);
}

bool is_deletion_pending(TaskPolicy& policy, const std::string& gid) {
  std::lock_guard lock(policy.deleting_mutex);
  return policy.deleting_gids.contains(gid);
}

void clear_deletion_pending(TaskPolicy& policy, const std::string& gid) {
  std::lock_guard lock(policy.deleting_mutex);
  policy.deleting_gids.erase(gid);
}

void mark_add_announced(TaskPolicy& policy, const std::string& gid) {
  std::lock_guard lock(policy.announced_mutex);
  policy.announced_adds.insert(gid);
}

bool take_add_announced(TaskPolicy& policy, const std::string& gid) {
  std::lock_guard lock(policy.announced_mutex);
  return policy.announced_adds.erase(gid) > 0;
}

awaitable<void> reset_policy_sets(TaskPolicy& policy) {
  {
    // The inner scopes release each mutex before the await below; a coroutine may resume on
    // another thread, and a std::mutex must be unlocked by the thread that locked it. The hidden
    // and media sets are left as they are.
    std::lock_guard lock(policy.deleting_mutex);
    policy.deleting_gids.clear();
  }
  {
    std::lock_guard lock(policy.announced_mutex);
    policy.announced_adds.clear();
  }
  auto pending = co_await policy.start_pending_gids.write();
  pending->clear();
}

bool is_selection_pending(const aria2::Aria2Task& task) {
  if (task.status != "waiting" && task.status != "paused") return false;
  // Both optionals are tested before the state is read. A paused torrent in state "ready" is
  // pending; the same torrent once "active" has already failed the status test.
  if (!task.bittorrent || !task.bittorrent->file_selection_state) return false;
  const std::string& state = *task.bittorrent->file_selection_state;
  return state == "awaiting" || state == "ready";
}

}  // namespace kestrune::tasks
