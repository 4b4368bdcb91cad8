/*
 * Handles the operating system side of running aria2c: a lock file that keeps two engines off the
 * same state, the start of the child process, and the choice of a local port. StateLock owns the
 * locked descriptor, and the lock lasts as long as that object or a process that inherited the
 * descriptor keeps it open. spawn_aria2c passes the configuration through an in-memory file and
 * returns the child's pid with the read ends of its output pipes. Failures come back as text built
 * from errno.
 */
#include "process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/spawn.h"

namespace vantoro {
namespace {

constexpr int kHighFd = 10;

// Reads errno, so it has to run before any close or other call that may overwrite it.
std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Descriptors the child rearranges are first moved above the ones it writes to.
int dup_high(int fd) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
}

// Resetting to -1 makes a second call harmless, which lets cleanup run after some descriptors are
// already closed.
void close_if_open(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Tries at least once, even with a zero wait, then polls every 50 ms until the deadline.
std::expected<StateLock, std::string> StateLock::acquire(const std::filesystem::path& file,
                                                         std::chrono::milliseconds wait) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text("cannot open " + file.string()));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means someone else holds the lock, and EINTR that a signal interrupted the call;
    // both are worth another try.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const auto text = errno_text("cannot lock " + file.string());
      ::close(fd);
      return std::unexpected(text);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return std::unexpected("another engine still holds " + file.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // For whoever looks: the adapter that holds the lock.
  if (::ftruncate(fd, 0) == 0) {
    // Written once the lock is held, so a waiting process does not overwrite the holder's pid. A
    // failed write is ignored because the lock itself does not depend on the content.
    const std::string pid = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] const auto n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return StateLock(fd);
}

// The source is left with -1, so just one object closes the descriptor.
StateLock::StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ChildProcess, std::string> spawn_aria2c(const std::string& program,
                                                      const std::string& conf_text, int inherit_fd,
                                                      std::optional<mode_t> child_umask) {
  int conf_fd = ::memfd_create("aria2c.conf", MFD_CLOEXEC);
  if (conf_fd < 0) return std::unexpected(errno_text("memfd_create"));
  std::size_t written = 0;
  // write may accept part of the data, so the loop continues from the count reached so far.
  while (written < conf_text.size()) {
    const auto n = ::write(conf_fd, conf_text.data() + written, conf_text.size() - written);
    if (n < 0) {
      const auto text = errno_text("cannot write aria2c configuration");
      ::close(conf_fd);
      return std::unexpected(text);
    }
    written += static_cast<std::size_t>(n);
  }
  int high_conf = dup_high(conf_fd);
  ::close(conf_fd);
  // A negative inherit_fd means there is nothing to pass on. Otherwise a duplicate is used, and
  // the caller's own descriptor stays open.
  int high_inherit = inherit_fd >= 0 ? dup_high(inherit_fd) : -1;
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  const auto cleanup = [&] {
    close_if_open(high_conf);
    close_if_open(high_inherit);
    close_if_open(devnull);
    close_if_open(out[0]);
    close_if_open(out[1]);
    close_if_open(err[0]);
    close_if_open(err[1]);
  };
  if (high_conf < 0 || (inherit_fd >= 0 && high_inherit < 0) || devnull < 0 ||
      ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    // The text is taken before cleanup, whose close calls could change errno.
    const auto text = errno_text("cannot prepare aria2c's descriptors");
    cleanup();
    return std::unexpected(text);
  }
  kestrune::SpawnRequest request{
      .program = program,
      .args = {std::string("--conf-path=") + kAria2cConfPath},
      .search_path = true,
      .fds = {kestrune::ChildFd::from(devnull), kestrune::ChildFd::from(out[1]),
              kestrune::ChildFd::from(err[1]), kestrune::ChildFd::from(high_conf)},
      .close_other_fds = true,
      .unblock_signals = true,
      .default_signals = {SIGPIPE},
      // aria2c must not outlive the adapter: it is told to stop (and so saves
      // its session) when the adapter dies, however that happens.
      .parent_death_signal = SIGTERM,
      .umask = child_umask,
      .exec_failure_text = "vantoro: cannot run aria2c\n"};
  // Appended last, so the four entries before it keep their positions whether or not it is
  // present.
  if (high_inherit >= 0) request.fds.push_back(kestrune::ChildFd::from(high_inherit));
  const auto spawned = kestrune::spawn_process(request);
  if (!spawned) {
    errno = spawned.error();
    const auto text = errno_text("fork");
    cleanup();
    return std::unexpected(text);
  }
  const pid_t pid = *spawned;
  // The parent must give up its write ends, or reading the pipes would not reach end of file when
  // the child exits.
  close_if_open(out[1]);
  close_if_open(err[1]);
  ChildProcess child{pid, out[0], err[0]};
  // The read ends now belong to the returned ChildProcess; clearing them here keeps cleanup from
  // closing them.
  out[0] = err[0] = -1;
  cleanup();
  return child;
}

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace vantoro
