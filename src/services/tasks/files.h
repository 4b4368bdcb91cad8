#pragma once
// The file monitor: what the program knows about the files of finished and
// seeding tasks on disk, and the native watcher (inotify) that tells it when
// a watched directory changed. The refresh pass that scans the files lives
// beside it; this header holds the state, the watcher and the event rule.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/error.h"

namespace kestrune::tasks {

inline constexpr std::string_view kFilesLogTarget = "kestrune_lib::services::tasks::files";

// In this order; the JSON form is the lower-case name.
enum class TaskFileState { Available, Missing, Inaccessible, Unknown };
[[nodiscard]] std::string_view task_file_state_name(TaskFileState state);

// --- the native watcher ---------------------------------------------------------

// What the watcher reports, in the categories the monitor tells apart.
enum class FileEventKind {
  Access,          // opened, read, closed
  ModifyData,      // a file's contents changed
  ModifyAny,       // a modification of unspecified kind
  ModifyOther,     // a modification of another kind
  ModifyMetadata,  // permissions, owner, times
  ModifyName,      // renamed, moved in or out
  Create,
  Remove,
  Any,    // unspecified
  Other,  // anything else (a watch that went away)
};

struct FileEvent {
  FileEventKind kind = FileEventKind::Any;
  std::vector<std::filesystem::path> paths;
};

// An event, or the watcher's own failure (for example a queue overflow).
using WatchResult = std::expected<FileEvent, std::string>;
using WatchCallback = std::function<void(WatchResult)>;

// Non-recursive directory watches; the callback runs on the watcher's own thread.
class NativeWatcher {
 public:
  virtual ~NativeWatcher() = default;
  [[nodiscard]] virtual Result<void> watch(const std::filesystem::path& directory) = 0;
  virtual void unwatch(const std::filesystem::path& directory) = 0;
};

// The inotify watcher. Fails when the kernel refuses an inotify instance.
[[nodiscard]] std::expected<std::unique_ptr<NativeWatcher>, std::string> create_native_watcher(
    WatchCallback callback);

using WatcherFactory =
    std::function<std::expected<std::unique_ptr<NativeWatcher>, std::string>(WatchCallback)>;

// --- the monitor ----------------------------------------------------------------

struct FileMonitorEntry {
  // The distinct absolute paths of the task's selected files, in path order.
  std::vector<std::string> paths;
  std::chrono::steady_clock::time_point last_seen;
  bool needs_recheck = false;
  TaskFileState state = TaskFileState::Unknown;
};

struct FileMonitor {
  std::unique_ptr<NativeWatcher> watcher;  // absent when it could not be created
  std::shared_ptr<std::atomic<bool>> dirty;
  std::chrono::steady_clock::time_point last_scan;
  std::set<std::filesystem::path> watched_dirs;
  std::map<std::string, FileMonitorEntry> entries;  // by gid
  std::unordered_set<std::string> known_gids;
};

// The monitor with the mutex that guards it, shared by the task service and
// the refresh pass. Never held across an engine call.
struct SharedFileMonitor {
  std::mutex mutex;
  FileMonitor monitor;
};

// Builds the monitor and its native watcher; a watcher that cannot be created
// is logged once and left out. Never fails.
[[nodiscard]] FileMonitor start_task_files_watch(const WatcherFactory& factory = create_native_watcher);

// The watcher's callback: errors and every change but plain access and content
// modification mark the monitor dirty.
void on_file_event(std::atomic<bool>& dirty, const WatchResult& event);

}  // namespace kestrune::tasks
