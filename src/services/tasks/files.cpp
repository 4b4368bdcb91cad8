/*
 * Turns directory changes reported by inotify into a single dirty flag that tells the refresh pass
 * to look at the disk again. A thread sleeps in poll on two descriptors, one for inotify events
 * and one for the stop signal, and hands each translated event to a callback that sets the flag
 * unless only content was read or written. Watches are added and removed from other threads, so
 * the map from watch descriptor to directory has its own mutex. Without a native watcher the
 * monitor still works, relying on periodic scans.
 */
#include "services/tasks/files.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "app/log.h"
#include "app/thread_name.h"

namespace kestrune::tasks {

namespace fs = std::filesystem;

std::string_view task_file_state_name(TaskFileState state) {
  // There is no default case, so a compiler can warn when an enumerator is added without a name.
  switch (state) {
    case TaskFileState::Available:
      return "available";
    case TaskFileState::Missing:
      return "missing";
    case TaskFileState::Inaccessible:
      return "inaccessible";
    case TaskFileState::Unknown:
      break;
  }
  return "unknown";
}

void on_file_event(std::atomic<bool>& dirty, const WatchResult& event) {
  // After an error events may have been lost, so the disk has to be looked at again.
  if (!event) {
    // Relaxed order is enough: the flag carries no other data, and the scan gets its facts from
    // the disk.
    dirty.store(true, std::memory_order_relaxed);
    return;
  }
  switch (event->kind) {
    case FileEventKind::Access:
    case FileEventKind::ModifyData:
    case FileEventKind::ModifyAny:
    case FileEventKind::ModifyOther:
      return;
    default:
      dirty.store(true, std::memory_order_relaxed);
  }
}

// ---------------------------------------------------------------------------
// The inotify watcher

namespace {

// Directory changes that can make a tracked file appear, vanish or change
// access. Content writes and plain reads are not asked for: they never change
// a file's state and would wake the watcher for every block a download writes.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

// Tests bits rather than equality because the kernel adds flags: a new subdirectory arrives as
// IN_CREATE | IN_ISDIR. When several bits match, the first test wins.
FileEventKind kind_of(std::uint32_t mask) {
  if ((mask & (IN_CREATE)) != 0) return FileEventKind::Create;
  if ((mask & (IN_DELETE | IN_DELETE_SELF)) != 0) return FileEventKind::Remove;
  if ((mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) != 0) return FileEventKind::ModifyName;
  if ((mask & IN_ATTRIB) != 0) return FileEventKind::ModifyMetadata;
  if ((mask & IN_MODIFY) != 0) return FileEventKind::ModifyData;
  if ((mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0) {
    return FileEventKind::Access;
  }
  return FileEventKind::Other;
}

class InotifyWatcher final : public NativeWatcher {
 public:
  InotifyWatcher(int inotify_fd, int wake_fd, WatchCallback callback)
      : inotify_fd_(inotify_fd), wake_fd_(wake_fd), callback_(std::move(callback)) {
    // Started in the constructor body, when all the members that run() uses are initialised. The
    // thread holds this, so the object must stay at its address.
    thread_ = std::thread([this] {
      name_current_thread("file-watch");
      run();
    });
  }

  ~InotifyWatcher() override {
    // An eventfd takes writes of eight bytes; this one makes poll return in run(). The join must
    // come before the closes, or the thread could poll a descriptor number already reused
    // elsewhere.
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(inotify_fd_);
    ::close(wake_fd_);
  }

  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  Result<void> watch(const fs::path& directory) override {
    const int wd = ::inotify_add_watch(inotify_fd_, directory.c_str(), kWatchMask);
    if (wd < 0) {
      return fail(AppError::io(fmt::format("{} ({})", std::strerror(errno), directory.string())));
    }
    std::lock_guard lock(mutex_);
    // inotify returns the same descriptor for a directory it already watches, so a repeated call
    // overwrites the entry. An event dispatched before this line finds no directory and is passed
    // on without a path.
    dirs_[wd] = directory;
    return {};
  }

  void unwatch(const fs::path& directory) override {
    std::lock_guard lock(mutex_);
    // The map is keyed by descriptor for dispatch, so finding a directory takes a linear search.
    // An unknown directory is ignored.
    for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
      if (it->second == directory) {
        ::inotify_rm_watch(inotify_fd_, it->first);
        dirs_.erase(it);
        return;
      }
    }
  }

 private:
  void run() {
    std::array<pollfd, 2> fds{pollfd{inotify_fd_, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
    // The alignment is needed for the cast to inotify_event below. The size must hold at least one
    // event with the longest name, or read fails.
    alignas(inotify_event) std::array<char, 16 * 1024> buffer{};
    for (;;) {
      const int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        callback_(std::unexpected(fmt::format("poll failed: {}", std::strerror(errno))));
        return;
      }
      // Checked before reading, so a stop request wins over events still queued.
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t len = ::read(inotify_fd_, buffer.data(), buffer.size());
      if (len <= 0) {
        if (len < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        callback_(std::unexpected(fmt::format("read failed: {}", std::strerror(errno))));
        continue;
      }
      for (ssize_t at = 0; at < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        // The length includes the padding after the name: a 16-byte header with len 16 moves on by
        // 32 bytes.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        dispatch(*ev);
      }
    }
  }

  void dispatch(const inotify_event& ev) {
    // An overflow event belongs to no watch (its descriptor is -1), so it is handled before the
    // lookup.
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
      callback_(std::unexpected(std::string("event queue overflowed")));
      return;
    }
    FileEvent event{kind_of(ev.mask), {}};
    {
      std::lock_guard lock(mutex_);
      auto it = dirs_.find(ev.wd);
      if ((ev.mask & IN_IGNORED) != 0) {
        // The watch is gone (unwatched, or its directory was deleted, which
        // IN_DELETE_SELF has already reported): nothing changed on disk.
        if (it != dirs_.end()) dirs_.erase(it);
        return;
      }
      if (it != dirs_.end()) {
        // A zero length means the event concerns the watched directory itself; otherwise "/dl" and
        // "a.iso" give "/dl/a.iso".
        event.paths.push_back(ev.len > 0 ? it->second / ev.name : it->second);
      }
    }
    // Called after the mutex is released, so a callback may call watch or unwatch without
    // deadlock.
    callback_(std::move(event));
  }

  int inotify_fd_;
  int wake_fd_;
  WatchCallback callback_;
  std::mutex mutex_;
  std::map<int, fs::path> dirs_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<NativeWatcher>, std::string> create_native_watcher(
    WatchCallback callback) {
  const int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return std::unexpected(fmt::format("inotify_init1: {}", std::strerror(errno)));
  const int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) {
    // Saved because close may change errno before the message is built.
    const int saved = errno;
    ::close(ifd);
    return std::unexpected(fmt::format("eventfd: {}", std::strerror(saved)));
  }
  // From here the watcher owns both descriptors and closes them in its destructor.
  return std::make_unique<InotifyWatcher>(ifd, wfd, std::move(callback));
}

FileMonitor start_task_files_watch(const WatcherFactory& factory) {
  FileMonitor monitor;
  // Starts as true so that the first unforced pass scans at once.
  monitor.dirty = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> dirty = monitor.dirty;
  // The callback shares ownership of the flag instead of pointing into monitor, which is returned
  // by value and may move.
  auto watcher = factory([dirty](WatchResult event) { on_file_event(*dirty, event); });
  if (watcher) {
    monitor.watcher = std::move(*watcher);
  } else {
    log::warn(kFilesLogTarget,
              fmt::format("task_files: native watcher unavailable; using periodic checks: {}",
                          watcher.error()));
  }
  monitor.last_scan = std::chrono::steady_clock::now();
  return monitor;
}

}  // namespace kestrune::tasks
