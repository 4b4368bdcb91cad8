/*
 * Works out whether the files of finished, seeding and already tracked paused tasks can still be
 * opened, and caches the answer per gid in the file monitor. A refresh pass first brings the
 * monitor's entries in line with the given tasks. It then probes the disk only when forced, when
 * the dirty flag is set, when the interval has run out, or when an entry is new or has other
 * paths. A scan ends by moving the directory watches, whose events set the dirty flag for a later
 * pass. The coroutines run this work on the blocking pool under the monitor's mutex.
 */
#include "services/tasks/file_states.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unordered_set>

#include "app/app.h"
#include "app/log.h"
#include "database/history.h"
#include "database/history_db.h"
#include "record_io/writer.h"
#include "services/tasks/lists.h"
#include "services/tasks/snapshot.h"
#include "services/tasks/task_service.h"

namespace kestrune::tasks {

namespace fs = std::filesystem;
using aria2::Aria2Task;
using SteadyClock = std::chrono::steady_clock;

std::vector<std::string> tracked_paths(const Aria2Task& task) {
  std::vector<std::string> paths;
  for (const auto& file : task.files) {
    // A relative path would be resolved against the program's own current directory, so only
    // absolute ones are kept.
    if (file.selected != "true" || file.path.empty() || file.path.front() != '/') continue;
    paths.push_back(file.path);
  }
  // Sorting and removing duplicates must both compare as fs::path: "/d//a" and "/d/a" differ as
  // strings but are equal as paths, and std::unique drops only neighbours.
  std::sort(paths.begin(), paths.end(),
            [](const std::string& a, const std::string& b) { return fs::path(a) < fs::path(b); });
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const std::string& a, const std::string& b) {
                            return fs::path(a) == fs::path(b);
                          }),
              paths.end());
  return paths;
}

TaskFileState probe_path(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer,
  // and with it every refresh and every resume that waits for the monitor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // Only ENOENT counts as missing. A dangling symbolic link gives it too, since open follows
  // links, while a parent that is a regular file gives ENOTDIR and so Inaccessible.
  if (fd < 0) return errno == ENOENT ? TaskFileState::Missing : TaskFileState::Inaccessible;
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  // Saved at once because close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (rc != 0) return error == ENOENT ? TaskFileState::Missing : TaskFileState::Inaccessible;
  // A directory also opens read-only, so the open alone does not prove that the path is a file.
  return S_ISREG(st.st_mode) ? TaskFileState::Available : TaskFileState::Inaccessible;
}

namespace {

// A paused task counts only while it already has an entry: a paused seeder stays tracked, but a
// download paused half way does not become tracked.
bool is_trackable(const FileMonitor& monitor, const Aria2Task& task) {
  if (task.status == "complete") return true;
  if (task.seeder && *task.seeder == "true") return true;
  return task.status == "paused" && monitor.entries.contains(task.gid);
}

// Inaccessible outranks Missing, which outranks Available: one missing and one available file give
// Missing, and an inaccessible one ends the scan at once. No paths give Unknown.
TaskFileState scan_entry(const FileMonitorEntry& entry) {
  if (entry.paths.empty()) return TaskFileState::Unknown;
  bool missing = false;
  for (const auto& path : entry.paths) {
    const TaskFileState state = probe_path(path);
    if (state == TaskFileState::Inaccessible) return state;
    if (state == TaskFileState::Missing) missing = true;
  }
  return missing ? TaskFileState::Missing : TaskFileState::Available;
}

// The nearest existing directory at or above the path's parent.
std::optional<fs::path> nearest_directory(const std::string& path) {
  // With only "/a" on disk, "/a/b/c.iso" tries "/a/b" and settles on "/a". Creating "/a/b" then
  // raises an event there, and the scan that follows moves the watch down. The climb ends at the
  // root, which has no relative part.
  fs::path dir = fs::path(path).parent_path();
  for (;;) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir;
    if (!dir.has_relative_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

void update_watches(FileMonitor& monitor) {
  std::set<fs::path> wanted;
  for (const auto& [gid, entry] : monitor.entries) {
    for (const auto& path : entry.paths) {
      if (auto dir = nearest_directory(path)) wanted.insert(std::move(*dir));
    }
  }
  if (!monitor.watcher) return;
  std::set<fs::path> watched;
  for (const auto& dir : monitor.watched_dirs) {
    if (wanted.contains(dir)) {
      watched.insert(dir);
    } else {
      monitor.watcher->unwatch(dir);
    }
  }
  for (const auto& dir : wanted) {
    if (watched.contains(dir)) continue;
    auto added = monitor.watcher->watch(dir);
    // A directory that fails here stays out of watched_dirs, so the next scan tries it again.
    if (!added) {
      log::debug(kFilesLogTarget,
                 fmt::format("task_files: watch unavailable; periodic checks remain active: {}",
                             added.error().to_string()));
      continue;
    }
    watched.insert(dir);
  }
  monitor.watched_dirs = std::move(watched);
}

}  // namespace

FileStateMap task_files_watcher(FileMonitor& monitor, const std::vector<Aria2Task>& tasks,
                                bool force, SteadyClock::time_point now) {
  bool scan = false;
  if (force) {
    // A forced request replaces the set of gids that are exempt from expiry; unforced passes leave
    // it as it is.
    monitor.known_gids.clear();
    for (const auto& task : tasks) monitor.known_gids.insert(task.gid);
    // Cleared before the disk is read: a change during the scan sets the flag again and is picked
    // up by the next pass. Clearing it afterwards could lose that change.
    monitor.dirty->store(false, std::memory_order_relaxed);
    scan = true;
  } else {
    // The exchange stands on its own line so that the flag is consumed even when the interval
    // alone would cause the scan.
    const bool dirty = monitor.dirty->exchange(false, std::memory_order_relaxed);
    scan = dirty || now - monitor.last_scan >= kFileScanInterval;
  }

  for (const auto& task : tasks) {
    if (!is_trackable(monitor, task)) {
      monitor.entries.erase(task.gid);
      continue;
    }
    auto paths = tracked_paths(task);
    auto it = monitor.entries.find(task.gid);
    if (it == monitor.entries.end()) {
      // The Unknown state is a placeholder; setting scan gets the entry probed before this pass
      // returns.
      monitor.entries.emplace(
          task.gid, FileMonitorEntry{std::move(paths), now, false, TaskFileState::Unknown});
      scan = true;
    } else {
      it->second.last_seen = now;
      if (it->second.paths != paths) {
        it->second.paths = std::move(paths);
        scan = true;
      }
    }
  }

  // Tasks absent from the list keep their entry for a while. One last seen at 0 s and not in
  // known_gids goes with the first pass at 300 s or later; one seen in this pass has an age of
  // zero.
  std::erase_if(monitor.entries, [&](const auto& item) {
    return !monitor.known_gids.contains(item.first) &&
           now - item.second.last_seen >= kFileEntryExpiry;
  });

  if (scan) {
    for (auto& [gid, entry] : monitor.entries) {
      entry.state = scan_entry(entry);
      if (entry.state == TaskFileState::Missing || entry.state == TaskFileState::Inaccessible) {
        entry.needs_recheck = true;
      }
    }
    // Scans caused by events or force restart the interval as well.
    monitor.last_scan = now;
    update_watches(monitor);
  }

  FileStateMap states;
  // The result covers all entries, including those of tasks that were not in this call's list.
  for (const auto& [gid, entry] : monitor.entries) states.emplace(gid, entry.state);
  return states;
}

FileStateMap task_files_watcher(FileMonitor& monitor, const std::vector<Aria2Task>& tasks,
                                bool force) {
  return task_files_watcher(monitor, tasks, force, SteadyClock::now());
}

awaitable<Result<FileStateMap>> probe_file_state(TaskServiceState& state, Runtime& runtime,
                                                 std::vector<Aria2Task> tasks, bool force) {
  std::shared_ptr<SharedFileMonitor> shared = state.file_monitor;
  // Capturing by reference works because shared and tasks live in the coroutine frame, which lasts
  // until the awaited work is done. The mutex is taken inside the pass, so waiting for it does not
  // hold up the awaiting thread.
  auto pass = [&shared, &tasks, force]() -> Result<FileStateMap> {
    std::lock_guard lock(shared->mutex);
    return task_files_watcher(shared->monitor, tasks, force);
  };
  co_return co_await database::run_blocking_task(runtime, pass, &AppError::io);
}

awaitable<Result<void>> retrack_task_files(TaskServiceState& state, Runtime& runtime,
                                           Aria2Task task) {
  std::shared_ptr<SharedFileMonitor> shared = state.file_monitor;
  auto pass = [&shared, &task]() -> Result<void> {
    std::lock_guard lock(shared->mutex);
    FileMonitor& monitor = shared->monitor;
    auto it = monitor.entries.find(task.gid);
    // Adding an entry here would bypass is_trackable, so an untracked task is left to the refresh
    // pass.
    if (it == monitor.entries.end()) return {};
    it->second.paths = tracked_paths(task);
    it->second.last_seen = SteadyClock::now();
    // Only this task is probed. The dirty flag and last_scan stay untouched, so a pending scan of
    // the other entries still takes place.
    it->second.state = scan_entry(it->second);
    it->second.needs_recheck = it->second.state == TaskFileState::Missing ||
                               it->second.state == TaskFileState::Inaccessible;
    update_watches(monitor);
    return {};
  };
  co_return co_await database::run_blocking_task(runtime, pass, &AppError::io);
}

awaitable<Result<FileStateMap>> task_file_states(App& app, TaskServiceState& state,
                                                 std::vector<std::string> gids) {
  // The limit applies before duplicates are merged, so 1001 copies of one gid are refused.
  if (gids.size() > kMaxFileStateGids) {
    co_return fail(AppError::invalid_input("Too many task IDs"));
  }
  const std::unordered_set<std::string> requested(gids.begin(), gids.end());

  auto snapshot = co_await fetch_task_snapshot(state, true);
  if (!snapshot) co_return fail(snapshot.error());
  std::vector<Aria2Task> tasks;
  std::unordered_set<std::string> found;
  for (auto& task : *snapshot) {
    if (!requested.contains(task.gid)) continue;
    // Live tasks are noted first, so a history record with the same gid cannot override them.
    // Among several records of one gid, the first wins.
    found.insert(task.gid);
    tasks.push_back(std::move(task));
  }

  auto* db = app.state<database::DatabaseState>();
  if (db == nullptr) {
    co_return fail(AppError::database(std::string(database::kDatabaseUnavailable)));
  }
  auto records = co_await database::list_history_records(*db, std::nullopt);
  if (!records) co_return fail(records.error());
  for (const auto& record : *records) {
    if (!requested.contains(record.gid) || found.contains(record.gid)) continue;
    found.insert(record.gid);
    tasks.push_back(task_from_history_record(record));
  }
  // Forcing makes these gids the new known_gids. A requested gid found neither live nor in the
  // history is no error; it adds no task to the list.
  co_return co_await probe_file_state(state, app.runtime(), std::move(tasks), true);
}

// The map iterates in gid order, so equal states give equal text; an empty map gives "{}".
std::string serialize_task_file_state(const FileStateMap& states) {
  std::string out = "{";
  bool first = true;
  for (const auto& [gid, state] : states) {
    if (!first) out += ',';
    first = false;
    kestrune::record_io::write_string(out, gid);
    out += ':';
    kestrune::record_io::write_string(out, task_file_state_name(state));
  }
  out += '}';
  return out;
}

}  // namespace kestrune::tasks
