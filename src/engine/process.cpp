#include "engine/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "app/log.h"
#include "app/runtime.h"
#include "base/spawn.h"
#include "services/config/files.h"

extern char** environ;  // NOLINT: POSIX names the process environment this way

namespace kestrune::engine {
namespace {

using namespace std::chrono_literals;

// After the process ended, output still in the pipes is read for at most this
// long; a grandchild that inherited a pipe must not hold the termination back.
constexpr auto kDrainAfterExit = 1000ms;
// A line longer than this is delivered in pieces of this size.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
constexpr std::size_t kEventBuffer = 256;

int sys_pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int sys_pidfd_send_signal(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

std::string errno_text(int err) {
  return config::os_error_text(err);
}

// The environment of the child: ours, with `overrides` replacing or adding entries.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::string, std::string> replaced;
  for (const auto& [k, v] : overrides) replaced[k] = v;
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string key(entry.substr(0, eq));
    if (replaced.contains(key)) continue;
    out.emplace_back(entry);
  }
  for (const auto& [k, v] : replaced) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Event stream

using EventChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, ProcessEvent)>;

struct ProcessEventStream::Shared {
  Shared(asio::strand<asio::io_context::executor_type> strand, int out_fd, int err_fd, int wait_fd)
      : strand(strand),
        out(strand, out_fd),
        err(strand, err_fd),
        exit(strand, wait_fd),
        drain(strand),
        channel(strand, kEventBuffer) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  asio::posix::stream_descriptor exit;  // a duplicate of the pidfd, for readiness and waitid
  asio::steady_timer drain;
  EventChannel channel;
  int open_streams = 2;                // touched only on the strand
  std::atomic<bool> abandoned{false};  // the stream is gone: events have nowhere to go
};

namespace {

awaitable<void> send_event(ProcessEventStream::Shared& s, ProcessEvent event) {
  // A closed channel or a dropped stream (nobody listens any more) just drops the event.
  if (s.abandoned.load(std::memory_order_acquire)) co_return;
  co_await s.channel.async_send(boost::system::error_code{}, std::move(event),
                                asio::as_tuple(asio::use_awaitable));
}

awaitable<void> read_lines(std::shared_ptr<ProcessEventStream::Shared> s,
                           asio::posix::stream_descriptor& fd, ProcessEvent::Kind kind) {
  std::string pending;
  std::array<char, 4096> chunk{};
  for (;;) {
    auto [ec, n] =
        co_await fd.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (n > 0) pending.append(chunk.data(), n);
    for (;;) {
      const auto nl = pending.find('\n');
      if (nl == std::string::npos) break;
      ProcessEvent event{.kind = kind, .line = pending.substr(0, nl)};
      pending.erase(0, nl + 1);
      co_await send_event(*s, std::move(event));
    }
    while (pending.size() >= kMaxLineBytes) {
      ProcessEvent event{.kind = kind, .line = pending.substr(0, kMaxLineBytes)};
      pending.erase(0, kMaxLineBytes);
      co_await send_event(*s, std::move(event));
    }
    if (ec) {
      if (!pending.empty() && ec != asio::error::operation_aborted) {
        ProcessEvent event{.kind = kind, .line = std::move(pending)};
        co_await send_event(*s, std::move(event));
      }
      if (ec != asio::error::eof && ec != asio::error::operation_aborted) {
        ProcessEvent event{.kind = ProcessEvent::Kind::Error, .line = ec.message()};
        co_await send_event(*s, std::move(event));
      }
      break;
    }
  }
  if (--s->open_streams == 0) s->drain.cancel();
}

awaitable<void> wait_for_exit(std::shared_ptr<ProcessEventStream::Shared> s) {
  // A pidfd becomes readable once the process has ended.
  auto [wait_ec] = co_await s->exit.async_wait(asio::posix::stream_descriptor::wait_read,
                                               asio::as_tuple(asio::use_awaitable));
  if (wait_ec) co_return;  // torn down before the process ended
  ProcessEvent event{.kind = ProcessEvent::Kind::Terminated};
  siginfo_t info{};
  int rc = -1;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(s->exit.native_handle()), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 && info.si_pid != 0) {
    if (info.si_code == CLD_EXITED) {
      event.exit_code = info.si_status;
    } else {
      event.signal = info.si_status;
    }
  }

  if (s->open_streams > 0) {
    s->drain.expires_after(kDrainAfterExit);
    auto [ec] = co_await s->drain.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  // Whatever still holds the pipes open is not this process any more.
  boost::system::error_code ignored;
  s->out.cancel(ignored);
  s->err.cancel(ignored);
  co_await send_event(*s, std::move(event));
  s->channel.close();
}

void start_producers(const std::shared_ptr<ProcessEventStream::Shared>& s) {
  auto log_failure = [](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log::error("kestrune_lib::engine::process", "process:reader-failed", {{"error", e.what()}});
    }
  };
  asio::co_spawn(s->strand, read_lines(s, s->out, ProcessEvent::Kind::Stdout), log_failure);
  asio::co_spawn(s->strand, read_lines(s, s->err, ProcessEvent::Kind::Stderr), log_failure);
  asio::co_spawn(s->strand, wait_for_exit(s), log_failure);
}

}  // namespace

ProcessEventStream::ProcessEventStream(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)) {}

// The producers end on their own: the exit waiter still reaps the process.
// Nothing is posted from here; the stream may go away with the run time.
ProcessEventStream::~ProcessEventStream() {
  shared_->abandoned.store(true, std::memory_order_release);
}

awaitable<std::optional<ProcessEvent>> ProcessEventStream::next() {
  auto [ec, event] = co_await shared_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(event);
}

// ---------------------------------------------------------------------------
// Child handle

PipedProcess::PipedProcess(std::uint32_t pid, int pidfd, int stdin_fd)
    : pid_(pid), pidfd_(pidfd), stdin_fd_(stdin_fd) {}

PipedProcess::~PipedProcess() {
  close_fd(stdin_fd_);
  close_fd(pidfd_);
}

Result<void> PipedProcess::send_signal(int signo) {
  if (sys_pidfd_send_signal(pidfd_, signo) == 0) return {};
  const int err = errno;
  // ESRCH: the process has ended and was reaped; there is nothing left to stop.
  if (err == ESRCH) return {};
  return fail(AppError::engine(errno_text(err)));
}

Result<void> PipedProcess::kill() {
  // While the process is not reaped its pid (and so its group id) is still
  // ours, and the group's other members die with it: nothing it started is
  // left orphaned to finish on its own time.
  siginfo_t info{};
  const int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT);
  if (rc == 0) (void)::kill(-static_cast<pid_t>(pid_), SIGKILL);
  return send_signal(SIGKILL);
}

bool PipedProcess::exited() const {
  // A pidfd polls readable once its process has ended.
  pollfd p{.fd = pidfd_, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}
Result<void> PipedProcess::terminate() {
  return send_signal(SIGTERM);
}

// ---------------------------------------------------------------------------
// Spawn

std::expected<SpawnedProcess, std::string> spawn_piped_process(Runtime& runtime,
                                                               const ProcessSpawnRequest& request) {
  Pipe in, out, err;
  for (Pipe* p : {&in, &out, &err}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    p->read = fds[0];
    p->write = fds[1];
  }

  const SpawnRequest spawn{
      .program = request.program.string(),
      .args = request.args,
      .environment = child_environment(request.env),
      .fds = {ChildFd::from(in.read), ChildFd::from(out.write), ChildFd::from(err.write)},
      // No descriptor of ours beyond the three pipes reaches the engine.
      .close_other_fds = true,
      // The engine leads a process group of its own, which its helpers
      // (aria2c) join: a forced stop reaches all of them, and a Ctrl+C in the
      // terminal reaches only us, so the engine is stopped in order.
      .own_process_group = true,
      // The run time's threads may block signals; the engine starts with
      // none blocked and every handler at its default.
      .unblock_signals = true,
      .all_signals_default = true};
  const auto started = spawn_process(spawn);
  if (!started) return std::unexpected(errno_text(started.error()));
  const pid_t pid = *started;

  // Nobody reaps by pid in this program, so the pid still names our child
  // (running or a zombie) until the pidfd's waitid reaps it.
  const int pidfd = sys_pidfd_open(pid);
  if (pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected("pidfd_open: " + errno_text(e));
  }
  const int wait_fd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (wait_fd < 0) {
    const int e = errno;
    sys_pidfd_send_signal(pidfd, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
    ::close(pidfd);
    return std::unexpected(errno_text(e));
  }

  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);

  auto shared = std::make_shared<ProcessEventStream::Shared>(
      runtime.task_executor(), std::exchange(out.read, -1), std::exchange(err.read, -1), wait_fd);
  start_producers(shared);

  SpawnedProcess spawned;
  spawned.events = std::make_unique<ProcessEventStream>(std::move(shared));
  spawned.child = std::make_shared<PipedProcess>(static_cast<std::uint32_t>(pid), pidfd,
                                                 std::exchange(in.write, -1));
  return spawned;
}

}  // namespace kestrune::engine
