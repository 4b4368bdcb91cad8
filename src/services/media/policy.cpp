/*
 * Runs one coroutine in passes: it reads the managed gids, takes a task snapshot and judges each
 * task that is in both. A waiting media task is confirmed with an empty JSON object as the
 * selection and then loses its managed mark; managed gids missing from the snapshot are timed in a
 * map that lives as long as the coroutine. The atomic flag media_policy_running decides who may
 * run the loop, and the generation counter tells whether an answer still belongs to the same
 * engine run. A gid must be marked before spawn_media_policy is called, since a loop that finds no
 * marks ends.
 */
#include "services/media/policy.h"

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>

#include "app/app.h"
#include "app/clock.h"
#include "app/log.h"
#include "app/runtime.h"
#include "services/media/probe.h"
#include "services/media/selection.h"
#include "services/tasks/pause.h"
#include "services/tasks/policy.h"
#include "services/tasks/snapshot.h"
#include "services/tasks/task_service.h"

namespace kestrune::media {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// What one pass does with one managed task of the snapshot.
enum class Verdict { Leave, Release, Confirm };

// An ended status releases the task whatever its media record says. The live field is compared as
// text, so a paused task is confirmed only on an exact "false"; an empty or unknown value releases
// it.
Verdict judge(const aria2::Aria2Task& task) {
  const std::string& status = task.status;
  if (status == "error" || status == "removed" || status == "complete") return Verdict::Release;
  if (status == "paused") {
    const bool waiting =
        task.media && task.media->state == "awaiting-selection" && task.media->live == "false";
    return waiting ? Verdict::Confirm : Verdict::Release;
  }
  if (task.media) return Verdict::Leave;
  // Downloading without being a media task: nothing to choose.
  const auto done = parse_completed_length(task.completed_length);
  // No bytes yet proves nothing, so the task stays managed: "0" and an unreadable "12a" leave it,
  // "1024" releases it.
  return done && *done != 0 ? Verdict::Release : Verdict::Leave;
}

// Confirms one waiting task; the task is released whatever the outcome.
awaitable<void> confirm_waiting(tasks::TaskServiceState& tasks, aria2::Aria2Task task,
                                std::uint64_t generation) {
  if (tasks.generation.load(std::memory_order_acquire) != generation) co_return;
  const bool managed = co_await tasks::is_media_task(tasks.policy, task.gid);
  if (!managed) co_return;
  auto confirmed = co_await confirm_media_selection(
      tasks, std::move(task), nlohmann::json::object(), SelectionOrigin::Policy);
  if (!confirmed) {
    log::debug(kPolicyLogTarget,
               "media: automatic selection failed: " + confirmed.error().to_string());
  }
}

// One pass over the snapshot; answers the first gid it released.
awaitable<std::optional<std::string>> handle_snapshot(tasks::TaskServiceState& tasks,
                                                      std::vector<aria2::Aria2Task> snapshot,
                                                      const tasks::GidSet& managed,
                                                      std::uint64_t generation) {
  std::optional<std::string> first_released;
  for (aria2::Aria2Task& task : snapshot) {
    if (!managed.contains(task.gid)) continue;
    // The managed set is a copy from the start of the pass, and confirming earlier tasks suspends
    // this coroutine, so the mark may be gone by now.
    const bool still_managed = co_await tasks::is_media_task(tasks.policy, task.gid);
    if (!still_managed) continue;
    const Verdict verdict = judge(task);
    if (verdict == Verdict::Leave) continue;
    // Copied first because the task may be moved away on the next line, while the gid is needed
    // after that.
    const std::string gid = task.gid;
    if (verdict == Verdict::Confirm) co_await confirm_waiting(tasks, std::move(task), generation);
    co_await tasks::set_media_task(tasks.policy, gid, false);
    if (!first_released) first_released = gid;
  }
  co_return first_released;
}

// Managed gids the engine does not list are released after the grace period.
awaitable<void> release_missing(tasks::TaskServiceState& tasks, const tasks::GidSet& managed,
                                const std::unordered_set<std::string>& present,
                                std::map<std::string, SteadyTime>& missing_since, SteadyTime now) {
  std::erase_if(missing_since, [&](const auto& entry) {
    return !managed.contains(entry.first) || present.contains(entry.first);
  });
  for (const std::string& gid : managed) {
    if (present.contains(gid)) continue;
    // try_emplace keeps the time of the first miss. A gid first missed at 100 s is released by the
    // first pass at or after 130 s, and never in the pass that first misses it.
    auto [it, added] = missing_since.try_emplace(gid, now);
    if (!added && now - it->second >= kPolicyMissingGrace) {
      co_await tasks::set_media_task(tasks.policy, gid, false);
    }
  }
}

}  // namespace

std::optional<std::uint64_t> parse_completed_length(std::string_view text) {
  // std::from_chars takes no plus sign, so one is stripped here: "+5" gives 5, while "+" and "++5"
  // give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void spawn_media_policy(App& app, std::shared_ptr<tasks::TaskServiceState> tasks) {
  if (!tasks) return;
  // exchange answers the previous value, so of several simultaneous callers exactly one sees false
  // and spawns the loop.
  if (tasks->media_policy_running.exchange(true, std::memory_order_acq_rel)) return;
  app.runtime().spawn(media_policy_task(app, std::move(tasks)));
}

awaitable<void> media_policy_task(App& app, std::shared_ptr<tasks::TaskServiceState> tasks_ptr) {
  tasks::TaskServiceState& tasks = *tasks_ptr;
  std::shared_ptr<Clock> clock = shared_app_clock(app);
  std::map<std::string, SteadyTime> missing_since;
  for (;;) {
    tasks::GidSet managed = co_await tasks::media_tasks(tasks.policy);
    if (managed.empty()) {
      // The flag goes down before the second look. A caller that marked a gid while the flag was
      // still up has started no loop, and the second look finds its gid.
      tasks.media_policy_running.store(false, std::memory_order_release);
      tasks::GidSet again = co_await tasks::media_tasks(tasks.policy);
      if (again.empty()) co_return;
      // A task arrived in between: carry on, unless another policy task took over.
      if (tasks.media_policy_running.exchange(true, std::memory_order_acq_rel)) co_return;
      continue;
    }

    const std::uint64_t generation = tasks.generation.load(std::memory_order_acquire);
    auto snapshot = co_await tasks::fetch_task_snapshot(tasks, true);
    if (!snapshot) {
      co_await clock->sleep(kPolicySnapshotRetry);
      continue;
    }
    // Taken across an engine restart: worthless, look again at once.
    if (tasks.generation.load(std::memory_order_acquire) != generation) continue;

    std::unordered_set<std::string> present;
    // Gathered before the snapshot is moved into handle_snapshot, since release_missing needs the
    // gids afterwards.
    for (const auto& task : *snapshot) present.insert(task.gid);
    auto first_released =
        co_await handle_snapshot(tasks, std::move(*snapshot), managed, generation);
    co_await release_missing(tasks, managed, present, missing_since, clock->steady_now());
    if (first_released) {
      auto emitted = tasks::emit_download_pause_event(app.shell(), *first_released);
      (void)emitted;  // the front end learns of it at its next refresh anyway
    }
    co_await clock->sleep(kPolicyPassPause);
  }
}

}  // namespace kestrune::media
