/*
 * Calls back when one file has been saved. An inotify watch on its directory drives a loop of
 * asynchronous reads; if the watch cannot be set up or is lost, a timer comparing the file's time
 * and size takes over for good. The state is shared with the pending handlers, so one that runs
 * after the watch object is destroyed still finds its data, sees `stopped` and returns.
 */
#include "session_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

namespace vantoro {

namespace asio = boost::asio;

namespace {

// A save: aria2c's temporary file renamed over the session, or a direct write closed.
constexpr std::uint32_t kSaveEvents = IN_CLOSE_WRITE | IN_MOVED_TO;
// The directory itself moved or went away: its watch no longer sees the session.
constexpr std::uint32_t kLostEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

std::string watch_errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

struct SessionFileWatch::State : std::enable_shared_from_this<State> {
  asio::any_io_executor executor;
  std::filesystem::path file;
  std::string name;  // as inotify names it in the directory's events
  std::function<void()> on_saved;
  std::function<void(const std::string&)> on_fallback;
  std::chrono::milliseconds fallback_interval{};
  std::optional<asio::posix::stream_descriptor> events;
  std::optional<asio::steady_timer> timer;
  // One event needs at most its 16-byte header and a padded file name, so a read into this buffer
  // has room for at least one.
  alignas(inotify_event) std::array<char, 4096> buffer{};
  // Empty until the file is first seen, so a file that appears later counts as changed.
  std::optional<std::filesystem::file_time_type> seen_time;
  std::uintmax_t seen_size = 0;
  std::string fallback_reason;
  bool stopped = false;

  [[nodiscard]] std::filesystem::path directory() const {
    auto dir = file.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
  }

  void watch() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
      fall_back(watch_errno_text("inotify"));
      return;
    }
    const std::string dir = directory().string();
    // The directory is watched because a rename puts a new inode under the name, and a watch on
    // the file would stay with the old one. IN_IGNORED and IN_UNMOUNT come without being asked
    // for.
    if (::inotify_add_watch(fd, dir.c_str(),
                            kSaveEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
      // Built before close(), which may set errno anew.
      const std::string reason = watch_errno_text("cannot watch " + dir);
      ::close(fd);
      fall_back(reason);
      return;
    }
    // The stream descriptor owns `fd` from here on and closes it.
    events.emplace(executor, fd);
    read_events();
  }

  void read_events() {
    // The handler's shared pointer keeps `buffer` alive during the read. The next read starts only
    // after this batch is parsed, as they share it.
    events->async_read_some(asio::buffer(buffer),
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        std::size_t n) { self->on_events(ec, n); });
  }

  void on_events(const boost::system::error_code& ec, std::size_t n) {
    // Comes before the error check: stop() closes the descriptor, and the aborted read must not
    // start the fallback.
    if (stopped) return;
    if (ec) {
      fall_back("reading the directory's events: " + ec.message());
      return;
    }
    bool saved = false;
    bool lost = false;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name_start = buffer.data() + at + sizeof(inotify_event);
      // `len` counts the NULs that pad the name. A "session" stored with len 16 yields 7
      // characters, while `at` moves on by 32.
      const std::string_view event_name(name_start, ::strnlen(name_start, event.len));
      // Events were dropped: one of them may have been a save.
      if ((event.mask & IN_Q_OVERFLOW) != 0) saved = true;
      if ((event.mask & kSaveEvents) != 0 && event_name == name) saved = true;
      if ((event.mask & kLostEvents) != 0) lost = true;
      at += sizeof(inotify_event) + event.len;
    }
    if (saved) on_saved();
    // on_saved may have called stop(), which closes the descriptor.
    if (stopped) return;
    if (lost) {
      fall_back(directory().string() + " moved or went away");
      return;
    }
    read_events();
  }

  // --- without inotify: the file's time and size, looked at now and then ------------

  void fall_back(std::string reason) {
    fallback_reason = std::move(reason);
    if (events) {
      boost::system::error_code ignored;
      events->close(ignored);
    }
    // Takes the present file as the baseline, so the first tick reports only later changes.
    note_file();
    timer.emplace(executor);
    if (on_fallback) on_fallback(fallback_reason);
    // on_fallback may have called stop() before a wait was pending to cancel.
    if (!stopped) tick();
  }

  // Returns whether the file changed since it was last noted.
  bool note_file() {
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(file, ec);
    // A missing file is no save; the last noted values stay.
    if (ec) return false;
    const auto size = std::filesystem::file_size(file, ec);
    const bool changed = seen_time != time || seen_size != (ec ? 0 : size);
    seen_time = time;
    seen_size = ec ? 0 : size;
    return changed;
  }

  void tick() {
    timer->expires_after(fallback_interval);
    timer->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // `stopped` is tested too, since cancel() cannot recall a handler already queued with
      // success.
      if (ec || self->stopped) return;
      if (self->note_file()) {
        self->on_saved();
        if (self->stopped) return;
        // What on_saved wrote is not another save.
        self->note_file();
      }
      // Armed again only after on_saved returns, so its calls never overlap.
      self->tick();
    });
  }

  void stop() {
    stopped = true;
    boost::system::error_code ignored;
    if (events) events->close(ignored);
    if (timer) timer->cancel();
  }
};

SessionFileWatch::SessionFileWatch(asio::any_io_executor executor, std::filesystem::path file,
                                   std::function<void()> on_saved,
                                   std::function<void(const std::string&)> on_fallback,
                                   std::chrono::milliseconds fallback_interval)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  // Taken before `file` is moved from.
  state_->name = file.filename().string();
  state_->file = std::move(file);
  state_->on_saved = std::move(on_saved);
  state_->on_fallback = std::move(on_fallback);
  state_->fallback_interval = fallback_interval;
}

SessionFileWatch::~SessionFileWatch() {
  stop();
}

void SessionFileWatch::start() {
  state_->watch();
}

void SessionFileWatch::stop() {
  state_->stop();
}

const std::string& SessionFileWatch::fallback_reason() const {
  return state_->fallback_reason;
}

}  // namespace vantoro
