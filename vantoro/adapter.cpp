#include "adapter.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "base/bytes.h"
#include "beast_token.h"
#include "bt_methods.h"
#include "bt_seeding.h"
#include "bt_torrents.h"
#include "conf.h"
#include "dispatcher.h"
#include "ed2k/backend.h"
#include "log_file.h"
#include "log_summary.h"
#include "media/tasks.h"
#include "net/text.h"
#include "output.h"
#include "process.h"
#include "selection.h"
#include "server.h"
#include "session.h"
#include "session_watch.h"
#include "upstream.h"

namespace vantoro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kLockWait = 10s;      // for an earlier engine on the same state directory
constexpr auto kReadyTimeout = 15s;  // for aria2c's RPC port to answer
// aria2c gives no sign when its RPC port opens, so the port is tried again after this.
constexpr auto kReadyProbeInterval = 20ms;
constexpr auto kSaveSessionTimeout = 2s;  // before stopping aria2c
constexpr auto kSessionSaveWait = 30s;    // for a save another call started
constexpr auto kWakeWait = 500ms;
constexpr auto kShutdownWait = 10s;  // for aria2c to finish after aria2.shutdown
constexpr auto kTermWait = 5s;       // after SIGTERM, before SIGKILL
constexpr auto kDrainWait = 1s;      // for aria2c's last output once it exited
constexpr int kSpawnAttempts = 3;    // fresh internal ports when one is taken
// When failed downloads from the session are looked for after the start.
constexpr std::array<std::chrono::milliseconds, 2> kSweepDelays{std::chrono::milliseconds{0},
                                                                std::chrono::milliseconds{2000}};
constexpr int kSweepMaxStopped = 100000;
// How often the downloads that finished and seed on are looked for.
constexpr auto kSeedingCheckInterval = 2s;
constexpr std::uint64_t kInternalRequestHeadroom = 1024 * 1024;
constexpr const char* kAria2c = "aria2c";
constexpr auto kEd2kTick = 1s;  // how often amuled's downloads are followed

// Where the engine keeps the torrents of its downloads.
std::filesystem::path torrent_store_dir(const std::filesystem::path& state_dir) {
  return state_dir.empty() ? std::filesystem::path{} : state_dir / "torrents";
}

void print_line(std::FILE* to, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

std::string random_secret() {
  return kestrune::random_hex(24);
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The adapter's life, in order. Adapter::move_to is the only place it changes.
enum class Life {
  Starting,               // aria2c is started and does not answer yet
  Serving,                // aria2c answers; the public port serves
  StoppingWhileStarting,  // asked to stop before aria2c answered: it is ended by signal
  Stopping,               // asked to stop while serving: the session is saved, aria2c ended
  Finished,               // the exit code is set and the event loop ends
};

[[nodiscard]] constexpr bool may_follow(Life from, Life to) {
  switch (to) {
    case Life::Serving:
    case Life::StoppingWhileStarting:
      return from == Life::Starting;
    case Life::Stopping:
      return from == Life::Serving;
    case Life::Finished:
      return from != Life::Finished;
    case Life::Starting:
      return false;
  }
  return false;
}

class Adapter final : public Aria2cOutputSplitter::Sink {
 public:
  Adapter(std::string conf_path, EngineConf conf, AdapterSettings settings, LogFile& log,
          StateLock lock)
      : conf_path_(std::move(conf_path)),
        conf_(std::move(conf)),
        settings_(std::move(settings)),
        log_(log),
        lock_(std::move(lock)),
        internal_secret_(random_secret()),
        link_(io_.get_executor(), 0),
        selections_(settings_.state_dir.empty() ? std::filesystem::path{}
                                                : settings_.state_dir / "file-selection.json"),
        dispatcher_({settings_.rpc_secret, internal_secret_, kUnauthorizedDelay}, link_,
                    selections_, &log_, [this] { on_shutdown_requested(); }),
        server_(io_.get_executor(),
                {settings_.rpc_allow_origin_all, settings_.rpc_max_request_size}, dispatcher_),
        splitter_(*this),
        bt_methods_([this](std::string method, json params) {
          return call_internal(std::move(method), std::move(params));
        }),
        publisher_(settings_.save_session),
        torrents_(torrent_store_dir(settings_.state_dir)),
        media_(
            media_settings(),
            [this](std::string message) {
              asio::post(io_, [this, m = std::move(message)]() mutable {
                server_.broadcast(std::move(m));
              });
            },
            &log_) {
    retries().set_forever(settings_.retry_forever);
    ed2k_ = std::make_unique<ed2k::Ed2kBackend>(
        ed2k_settings(), &log_,
        [this](std::string message) { server_.broadcast(std::move(message)); });
    dispatcher_.add_backend(ed2k_.get());
    retries().set_pacing(settings_.retry_wait.count() > 0);
    retries().set_paced(settings_.paced_tries);
    dispatcher_.use_bt_methods(&bt_methods_);
    bt_methods_.keep_torrents_in(&torrents_);
    bt_methods_.use_multicall("token:" + internal_secret_, [this](std::string method, json params) {
      return link_.call(std::move(method), std::move(params));
    });
    dispatcher_.set_media(&media_);
    dispatcher_.add_gid_holder([this](const std::string& gid) { return media_.holds(gid); });
    if (!settings_.save_session.empty()) {
      dispatcher_.keep_session_with([this] { return save_session_now(); });
      bt_methods_.keep_session_with([this] { return save_session_now(); });
    }
  }

  // What the session file holds at start.
  void adopt_session(std::string_view text) { publisher_.adopt(text); }

  // The downloads the session file held at start; fewer loaded is logged.
  void expect_session_tasks(std::size_t count) { session_tasks_ = count; }

  // Downloads that wait paused in the session until their password comes back.
  void hold_for_password(std::set<std::string> gids) {
    dispatcher_.hold_for_password(std::move(gids));
  }

  // aria2c creates the downloads under the user's umask; the adapter's own
  // files keep its private one.
  void use_download_umask(mode_t mask) { download_umask_ = mask; }

  // Downloads the session saved as retried forever.
  void retry_forever(const std::set<std::string>& gids) {
    for (const auto& gid : gids) retries().set_task_forever(gid, true);
  }

  // Downloads the session saved with finite tries the adapter paces.
  void pace_tries(const std::map<std::string, std::uint32_t>& tries) {
    for (const auto& [gid, n] : tries) {
      retries().set_task_forever(gid, false);
      retries().set_task_paced(gid, n);
    }
  }

  int run() {
    ::signal(SIGPIPE, SIG_IGN);
    // Registered before aria2c exists, so its end is never missed.
    children_.async_wait([this](auto ec, int) { on_child_signal(ec); });
    stop_signals_.async_wait([this](auto ec, int sig) { on_stop_signal(ec, sig); });

    const auto bound = server_.bind(settings_.rpc_port, settings_.rpc_listen_all);
    for (const auto& failure : bound.failures) {
      print_line(stdout, failure);
      log_.error(failure);
    }
    if (!bound.ipv4) {
      print_line(stderr,
                 "vantoro: cannot listen on RPC port " + std::to_string(settings_.rpc_port));
      return 1;
    }
    if (!watch_stop_with_process()) return 0;

    asio::co_spawn(
        io_, [this]() -> asio::awaitable<void> { co_await start(); }, asio::detached);
    io_.run();
    return exit_code_;
  }

 private:
  // --- aria2c's output ---------------------------------------------------------

  // aria2c logs whole URLs; the log keeps their origin and path only.
  void log_line(std::string_view line) override { log_.write_raw(summarize_log_line(line)); }
  void bind_failure(std::string_view line) override { print_line(stdout, line); }

  asio::awaitable<void> read_stdout(int fd) {
    asio::posix::stream_descriptor pipe(io_, fd);
    std::array<char, 16384> buf;
    while (true) {
      auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), kTuple);
      if (n > 0) splitter_.feed(std::string_view(buf.data(), n));
      if (ec) break;
    }
    splitter_.finish();
    --open_pipes_;
    wake_waiters();
  }

  void stderr_line(std::string line) {
    // aria2c names its configuration file in refusals; that is the memory file.
    for (auto pos = line.find(kAria2cConfPath); pos != std::string::npos;
         pos = line.find(kAria2cConfPath, pos + conf_path_.size())) {
      line.replace(pos, std::strlen(kAria2cConfPath), conf_path_);
    }
    print_line(stderr, line);
    log_.error("aria2c: " + line);
  }

  asio::awaitable<void> read_stderr(int fd) {
    asio::posix::stream_descriptor pipe(io_, fd);
    std::array<char, 4096> buf;
    std::string pending;
    while (true) {
      auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), kTuple);
      pending.append(buf.data(), n);
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        stderr_line(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
      if (ec) break;
    }
    if (!pending.empty()) stderr_line(std::move(pending));
    --open_pipes_;
    wake_waiters();
  }

  // --- aria2c's life ---------------------------------------------------------------

  // The only place the adapter's life changes; false when `next` may not follow.
  bool move_to(Life next) {
    if (!may_follow(life_, next)) return false;
    life_ = next;
    return true;
  }

  [[nodiscard]] bool child_exited() const { return child_status_.has_value(); }
  [[nodiscard]] bool child_running() const { return child_pid_ > 0 && !child_exited(); }

  void on_child_signal(const boost::system::error_code& ec) {
    if (ec) return;
    int status = 0;
    pid_t pid = 0;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid != child_pid_) {
        if (ed2k_) ed2k_->child_collected(pid, status);
        continue;
      }
      child_status_ = status;
      wake_waiters();
      if (move_to(Life::Stopping)) {
        const std::string text = "aria2c exited unexpectedly (" + describe_status(status) + ")";
        log_.error(text);
        print_line(stderr, "vantoro: " + text);
        asio::co_spawn(
            io_,
            [this]() -> asio::awaitable<void> {
              co_await drain_output();
              finish(1);
            },
            asio::detached);
      }
    }
    children_.async_wait([this](auto e, int) { on_child_signal(e); });
  }

  void on_stop_signal(const boost::system::error_code& ec, int sig) {
    if (ec) return;
    stop(std::string("signal ") + ::strsignal(sig));
    stop_signals_.async_wait([this](auto e, int s) { on_stop_signal(e, s); });
  }

  // The program that started the engine is gone: stop, as aria2c's own
  // stop-with-process would, only at once.
  bool watch_stop_with_process() {
    if (!settings_.stop_with_process) return true;
    const auto pid = static_cast<pid_t>(*settings_.stop_with_process);
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && errno == ESRCH) {
      log_.info("stop-with-process " + std::to_string(pid) + " is not running; not starting");
      return false;
    }
    if (fd >= 0) {
      process_watch_.emplace(io_, fd);
      process_watch_->async_wait(asio::posix::stream_descriptor::wait_read, [this, pid](auto ec) {
        if (!ec) stop("stop-with-process " + std::to_string(pid) + " ended");
      });
      return true;
    }
    asio::co_spawn(
        io_,
        [this, pid]() -> asio::awaitable<void> {
          asio::steady_timer timer(io_);
          while (life_ != Life::Finished) {
            if (::kill(pid, 0) != 0 && errno == ESRCH) {
              stop("stop-with-process " + std::to_string(pid) + " ended");
              co_return;
            }
            timer.expires_after(500ms);
            co_await timer.async_wait(kTuple);
          }
        },
        asio::detached);
    return true;
  }

  asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(io_, d);
    co_await timer.async_wait(kTuple);
  }

  // --- waiting for events -------------------------------------------------------------
  // A waiter sleeps on a timer set to its deadline; the events that may end a
  // wait (aria2c's exit, its output closing, a call answered) cancel every
  // waiter's timer, and each looks at its condition again.

  template <class Condition>
  asio::awaitable<bool> wait_until(const Condition& condition,
                                   std::chrono::steady_clock::duration limit) {
    asio::steady_timer deadline(io_, limit);
    while (!condition()) {
      waiters_.push_back(&deadline);
      auto [ec] = co_await deadline.async_wait(kTuple);
      std::erase(waiters_, &deadline);
      if (!ec) break;  // the deadline passed
    }
    co_return condition();
  }

  void wake_waiters() {
    for (auto* waiter : waiters_) waiter->cancel();
  }

  asio::awaitable<bool> wait_child_exit(std::chrono::steady_clock::duration limit) {
    const auto exited = [this] { return child_exited(); };
    co_return co_await wait_until(exited, limit);
  }

  asio::awaitable<void> drain_output() {
    const auto drained = [this] { return open_pipes_ == 0; };
    co_await wait_until(drained, kDrainWait);
  }

  enum class Readiness { Ready, Exited, PortTaken, Timeout };

  asio::awaitable<Readiness> wait_ready() {
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (child_exited()) co_return Readiness::Exited;
      // (Braced lists inside a co_await expression trip g++ 12; hence the locals.)
      json params = json::array();
      params.push_back("token:" + internal_secret_);
      RpcOutcome probe = co_await link_.call(std::string("aria2.getVersion"), std::move(params));
      if (probe.ok) co_return Readiness::Ready;
      // Something answers on the port, but not our aria2c.
      if (!probe.unreachable) co_return Readiness::PortTaken;
      // Ends at once when aria2c exits.
      co_await wait_child_exit(kReadyProbeInterval);
    }
    co_return Readiness::Timeout;
  }

  asio::awaitable<void> start() {
    std::string download_dir = settings_.dir;
    if (download_dir.empty()) {
      download_dir = xdg_download_dir();
      log_.info("no download directory configured; using " + download_dir);
    }
    for (int attempt = 1; attempt <= kSpawnAttempts && life_ == Life::Starting; ++attempt) {
      const std::uint16_t port = free_loopback_port();
      link_.set_port(port);
      internal_port_ = port;
      const InternalLink internal{port, internal_secret_, static_cast<std::int64_t>(::getpid()),
                                  settings_.rpc_max_request_size + kInternalRequestHeadroom};
      const Aria2cConf aria2c_conf = build_aria2c_conf(conf_, settings_, internal, download_dir);
      if (attempt == 1 && !aria2c_conf.dropped.empty()) {
        std::string names;
        for (const auto& name : aria2c_conf.dropped) names += (names.empty() ? "" : ", ") + name;
        log_.warn("options aria2c does not support were left out: " + names);
      }
      auto child = spawn_aria2c(kAria2c, aria2c_conf.text, lock_.fd(), download_umask_);
      if (!child) {
        print_line(stderr, "vantoro: cannot start aria2c: " + child.error());
        finish(1);
        co_return;
      }
      child_pid_ = child->pid;
      child_status_.reset();
      open_pipes_ = 2;
      log_.info("started aria2c pid=" + std::to_string(child->pid) + " rpc port " +
                std::to_string(port));
      asio::co_spawn(
          io_,
          [this, fd = child->stdout_fd]() -> asio::awaitable<void> { co_await read_stdout(fd); },
          asio::detached);
      asio::co_spawn(
          io_,
          [this, fd = child->stderr_fd]() -> asio::awaitable<void> { co_await read_stderr(fd); },
          asio::detached);

      const Readiness readiness = co_await wait_ready();
      // A stop that came while aria2c was starting has taken over.
      if (life_ != Life::Starting) co_return;
      if (readiness == Readiness::Ready) {
        on_ready();
        co_return;
      }
      if (readiness == Readiness::Exited) {
        // aria2c refused its configuration; its words went to stderr.
        co_await drain_output();
        const int status = child_status_.value_or(0);
        const int code = WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
        log_.error("aria2c stopped before it was ready (" + describe_status(status) + ")");
        finish(code);
        co_return;
      }
      ::kill(child_pid_, SIGKILL);
      co_await wait_child_exit(kTermWait);
      co_await drain_output();
      if (life_ != Life::Starting) co_return;
      if (readiness == Readiness::Timeout) {
        print_line(stderr, "vantoro: aria2c did not answer on its RPC port");
        finish(1);
        co_return;
      }
      log_.warn("internal RPC port " + std::to_string(port) + " was taken; trying another");
    }
    if (life_ == Life::Starting) {
      print_line(stderr, "vantoro: found no free internal RPC port for aria2c");
      finish(1);
    }
  }

  media::MediaSettings media_settings() const {
    media::MediaSettings m;
    m.worker = media::default_worker_path();
    if (!settings_.state_dir.empty()) m.state_file = settings_.state_dir / "media-downloads.json";
    m.default_dir = settings_.dir.empty() ? xdg_download_dir() : settings_.dir;
    if (auto n = conf_.get("max-concurrent-downloads"); n && !n->empty()) {
      m.max_concurrent = static_cast<unsigned>(std::max(1L, std::strtol(n->c_str(), nullptr, 10)));
    }
    m.proxy = conf_.get("all-proxy").value_or("");
    m.check_certificate = conf_.get("check-certificate").value_or("true") != "false";
    m.overall_limit =
        media::parse_speed(conf_.get("max-overall-download-limit").value_or("0")).value_or(0);
    m.task_limit = media::parse_speed(conf_.get("max-download-limit").value_or("0")).value_or(0);
    return m;
  }

  void on_ready() {
    move_to(Life::Serving);
    bt_methods_.set_engine(child_pid_, internal_port_);
    media_.load();
    if (session_tasks_ > 0) asio::co_spawn(io_, check_session_loaded(), asio::detached);
    watch_saved_session();
    selections_.load();
    asio::co_spawn(io_, sweep_failures_after_start(), asio::detached);
    asio::co_spawn(io_, watch_seeding(), asio::detached);
    asio::co_spawn(io_, forget_unused_torrents(), asio::detached);
    link_.start_notifications([this](std::string message) { on_notification(std::move(message)); },
                              [this] { return life_ != Life::Finished; });
    server_.start();
    log_.info("serving JSON-RPC on port " + std::to_string(settings_.rpc_port));
    asio::co_spawn(io_, follow_ed2k(), asio::detached);
  }

  // --- ED2K ---------------------------------------------------------------------------

  ed2k::Ed2kSettings ed2k_settings() const {
    ed2k::Ed2kSettings s;
    s.state_dir = settings_.state_dir.empty() ? std::filesystem::path(conf_path_).parent_path()
                                              : settings_.state_dir;
    s.default_dir = settings_.dir.empty() ? xdg_download_dir() : settings_.dir;
    const auto port = [this](const char* name, std::uint16_t fallback) {
      const auto v = conf_.get(name);
      std::uint32_t n = 0;
      if (!v || std::from_chars(v->data(), v->data() + v->size(), n).ec != std::errc{} || n > 65535)
        return fallback;
      return static_cast<std::uint16_t>(n);
    };
    s.amuled.tcp_port = port("ed2k-listen-port", 4662);
    s.amuled.udp_port = port("ed2k-udp-listen-port", 4672);
    s.enabled = s.amuled.tcp_port != 0;
    s.amuled.server_met = conf_.get("ed2k-server-list").value_or("");
    s.amuled.nodes_dat = conf_.get("ed2k-node-list").value_or("");
    const auto kib = [this](const char* name) -> std::uint64_t {
      const auto v = conf_.get(name);
      const auto bytes = v ? parse_size(*v) : std::nullopt;
      return bytes ? (*bytes + 1023) / 1024 : 0;
    };
    if (const auto up = kib("max-overall-upload-limit"); up > 0) s.amuled.max_upload_kib = up;
    s.amuled.max_download_kib = kib("max-overall-download-limit");
    s.amuled.inherit_fd = lock_.fd();
    return s;
  }

  asio::awaitable<void> follow_ed2k() {
    asio::steady_timer timer(io_);
    while (life_ == Life::Serving) {
      ed2k_->tick();
      timer.expires_after(kEd2kTick);
      co_await timer.async_wait(kTuple);
    }
  }

  // --- retrying forever -------------------------------------------------------------

  void on_notification(std::string message) {
    if (message.find("aria2.onBtDownloadComplete") != std::string::npos) {
      json parsed = json::parse(message, nullptr, false);
      if (parsed.is_object() && parsed.value("method", "") == "aria2.onBtDownloadComplete" &&
          parsed["params"].is_array() && !parsed["params"].empty() &&
          parsed["params"][0].is_object()) {
        std::string gid = parsed["params"][0].value("gid", "");
        if (!gid.empty()) asio::co_spawn(io_, forget_finished(std::move(gid)), asio::detached);
      }
    }
    // A magnet link's metadata is complete: its follower has begun.
    if (message.find("aria2.onDownloadComplete") != std::string::npos && torrents_.enabled()) {
      json parsed = json::parse(message, nullptr, false);
      if (parsed.is_object() && parsed.value("method", "") == "aria2.onDownloadComplete" &&
          parsed["params"].is_array() && !parsed["params"].empty() &&
          parsed["params"][0].is_object()) {
        std::string gid = parsed["params"][0].value("gid", "");
        if (!gid.empty()) asio::co_spawn(io_, keep_metadata_of(std::move(gid)), asio::detached);
      }
    }
    if (message.find("aria2.onDownloadError") != std::string::npos) {
      json parsed = json::parse(message, nullptr, false);
      if (parsed.is_object() && parsed.value("method", "") == "aria2.onDownloadError" &&
          parsed["params"].is_array() && !parsed["params"].empty() &&
          parsed["params"][0].is_object()) {
        std::string gid = parsed["params"][0].value("gid", "");
        if (!gid.empty() && retries().covers_failure_notice(gid)) return;
        if (!gid.empty() && retried(gid)) {
          // Held from now on: replies present it as waiting at once.
          const std::uint64_t hold = retries().hold(gid);
          asio::co_spawn(io_, retry_later(std::move(gid), hold, std::move(message)),
                         asio::detached);
          return;
        }
      }
    }
    if (put_back_notice(message)) return;
    server_.broadcast(std::move(message));
  }

  // What aria2c says about a download the BitTorrent methods put back.
  bool put_back_notice(const std::string& message) {
    if (message.find("aria2.onDownloadStop") == std::string::npos &&
        message.find("aria2.onBtDownloadComplete") == std::string::npos)
      return false;
    const json parsed = json::parse(message, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("params") || !parsed["params"].is_array() ||
        parsed["params"].empty() || !parsed["params"][0].is_object())
      return false;
    return bt_methods_.swallows(parsed.value("method", ""), parsed["params"][0].value("gid", ""));
  }

  Retries& retries() { return dispatcher_.retries(); }

  // Whether the adapter makes the tries of this download; whether it has a
  // try left is decided once its status is read, by which time the setting
  // of a download that failed right after its add has surely been recorded.
  bool retried(const std::string& gid) {
    return retries().forever_for(gid) || retries().paced_for(gid) > 0;
  }

  // Downloads from the session may fail before the notifications are heard:
  // right after the start (and once more when the socket surely is open)
  // the failed ones are looked for.
  asio::awaitable<void> sweep_failures_after_start() {
    for (const auto delay : kSweepDelays) {
      co_await sleep(delay);
      if (life_ != Life::Serving) co_return;
      std::string method = "aria2.tellStopped";
      json keys = json::array(
          {"gid", "status", "errorCode", "errorMessage", "bittorrent", "followedBy", "belongsTo"});
      json args = json::array({0, kSweepMaxStopped, std::move(keys)});
      RpcOutcome stopped = co_await call_internal(std::move(method), std::move(args));
      if (!stopped.ok || !stopped.value.is_array()) continue;
      for (const auto& task : stopped.value) {
        // Only failures on the network; others were final and are not announced again.
        if (!retried_error(task)) continue;
        std::string gid = task.value("gid", "");
        if (gid.empty() || retries().holding(gid) || !retried(gid)) continue;
        const std::uint64_t hold = retries().hold(gid);
        // What aria2c would have announced, should the download not be retried after all.
        std::string message = json{{"jsonrpc", "2.0"},
                                   {"method", "aria2.onDownloadError"},
                                   {"params", json::array({json{{"gid", gid}}})}}
                                  .dump();
        asio::co_spawn(io_, retry_later(std::move(gid), hold, std::move(message)), asio::detached);
      }
    }
  }

  asio::awaitable<RpcOutcome> call_internal(std::string method, json args) {
    json params = json::array();
    params.push_back("token:" + internal_secret_);
    for (auto& a : args) params.push_back(std::move(a));
    RpcOutcome out = co_await link_.call(std::move(method), std::move(params));
    co_return out;
  }

  static bool retried_error(const json& status) { return retryable_failure(status); }

  // The outcome of the second call of a two-call multicall's results.
  static RpcOutcome second_of_multicall(json results) {
    if (!results.is_array() || results.size() != 2) return {false, std::move(results)};
    json& second = results[1];
    if (second.is_array() && second.size() == 1) return {true, std::move(second[0])};
    return {false, std::move(second)};
  }

  // The failure is final after all: announced, and no longer held.
  void give_up(const std::string& gid, std::uint64_t hold, std::string message) {
    if (!retries().current(gid, hold)) return;
    retries().release(gid);
    server_.broadcast(std::move(message));
  }

  // A download that failed on the network is put back under the same gid,
  // with its URIs and options, paused; after retry-wait it is unpaused and
  // aria2c tries again. The failure is not announced: for the program the
  // download waits for its next try. Pausing or removing it meanwhile ends
  // the hold, and it is not started again.
  asio::awaitable<void> retry_later(std::string gid, std::uint64_t hold, std::string message) {
    // (No temporaries inside a co_await expression: g++ 12 trips on them.)
    std::string method = "aria2.tellStatus";
    json args = json::array({gid});
    RpcOutcome status = co_await call_internal(std::move(method), std::move(args));
    if (!status.ok || !retried_error(status.value) || !retries().take_try(gid)) {
      give_up(gid, hold, std::move(message));
      co_return;
    }
    std::vector<std::string> uris;
    const json& files = status.value["files"];
    if (files.is_array() && files.size() == 1 && files[0].is_object() &&
        files[0].contains("uris") && files[0]["uris"].is_array()) {
      for (const auto& u : files[0]["uris"]) {
        const std::string uri = u.is_object() ? u.value("uri", "") : "";
        if (!uri.empty() && std::find(uris.begin(), uris.end(), uri) == uris.end())
          uris.push_back(uri);
      }
    }
    method = "aria2.getOption";
    args = json::array({gid});
    RpcOutcome options = co_await call_internal(std::move(method), std::move(args));
    if (uris.empty() || !options.ok || !options.value.is_object()) {
      give_up(gid, hold, std::move(message));
      co_return;
    }
    // Removed or paused by the program meanwhile (after a long wait for aria2c).
    if (!retries().current(gid, hold)) {
      server_.broadcast(std::move(message));
      co_return;
    }
    // Taken out and put back in one multicall, which aria2c answers before
    // any other request: a list read between two calls would find the
    // download in none of its lists. (Whether the result was still there to
    // remove does not matter; the put-back's answer does.)
    json task_options = std::move(options.value);
    task_options["gid"] = gid;
    task_options["pause"] = "true";
    const std::string token = "token:" + internal_secret_;
    json calls = json::array(
        {json{{"methodName", "aria2.removeDownloadResult"}, {"params", json::array({token, gid})}},
         json{{"methodName", "aria2.addUri"},
              {"params", json::array({token, uris, std::move(task_options)})}}});
    method = "system.multicall";
    args = json::array({std::move(calls)});
    RpcOutcome added = co_await link_.call(std::move(method), std::move(args));
    if (added.ok) added = second_of_multicall(std::move(added.value));
    if (!added.ok) {
      log_.warn("download " + gid +
                " could not be put back for its next try: " + added.value.dump());
      give_up(gid, hold, std::move(message));
      co_return;
    }
    retries().set_stage(gid, hold, Retries::Stage::Resting);
    const std::chrono::seconds wait = std::max(settings_.retry_wait, kMinRetryWait);
    log_.info("download " + gid + " failed on the network (error " +
              status.value.value("errorCode", "") + "); trying again in " +
              std::to_string(wait.count()) + " s");
    co_await sleep(wait);
    if (life_ != Life::Serving || !retries().current(gid, hold)) co_return;
    retries().set_stage(gid, hold, Retries::Stage::Waking);
    method = "aria2.unpause";
    args = json::array({gid});
    RpcOutcome resumed = co_await call_internal(std::move(method), std::move(args));
    if (!resumed.ok)
      log_.warn("download " + gid + " could not be started again: " + resumed.value.dump());
    if (retries().current(gid, hold)) retries().release(gid);
  }

  // --- stopping ---------------------------------------------------------------------

  void stop(const std::string& reason) {
    switch (life_) {
      case Life::Finished:
        return;
      case Life::StoppingWhileStarting:
      case Life::Stopping:
        // Asked again (after aria2.shutdown, say): hurry aria2c along, and wake it.
        if (child_running()) {
          ::kill(child_pid_, SIGTERM);
          if (life_ == Life::Stopping)
            asio::co_spawn(io_, call_bounded("aria2.getVersion", kWakeWait), asio::detached);
        }
        return;
      case Life::Starting:
      case Life::Serving:
        break;
    }
    log_.info("stopping: " + reason);
    if (!child_running()) {
      finish(0);
      return;
    }
    move_to(life_ == Life::Serving ? Life::Stopping : Life::StoppingWhileStarting);
    asio::co_spawn(io_, stop_sequence(), asio::detached);
  }

  // --- the session file ---------------------------------------------------------------
  // aria2c saves its session (passwords in the clear) to a private file; the
  // session file is written from it by the adapter alone, filtered.

  // Writes what aria2c saved last into the session file. False when it could not.
  bool publish_session() {
    if (settings_.save_session.empty()) return true;
    // aria2c writes its copy under the download umask; the engine's private
    // directory keeps it from others, and so does its mode from now on.
    ::chmod(settings_.aria2c_session.c_str(), 0600);
    auto saved = read_session_text(settings_.aria2c_session);
    if (!saved) return true;  // aria2c has not saved yet
    // The torrents aria2c keeps in download folders move to the engine's
    // store: copied first, the session pointing at the copies next, the
    // folder's file removed last.
    auto adopted = torrents_.adopt(*saved);
    if (!adopted) {
      log_.warn("cannot keep torrents in " + torrents_.dir().string() + ": " + adopted.error());
      adopted = TorrentStore::Adoption{*saved, {}};
    }
    const SessionMarks marks{
        retries().forever_tasks(), retries().held(), {}, retries().paced_tasks()};
    auto published = publisher_.publish(adopted->text, marks);
    if (!published) {
      log_.warn("cannot write the session: " + published.error());
      return false;
    }
    keep_seeding_in_session({});
    torrents_.remove_originals(adopted->originals);
    return true;
  }

  void keep_seeding_in_session(const std::vector<std::string>& dropped) {
    if (seeding_.empty() && dropped.empty()) return;
    auto added = add_seeding_entries(settings_.save_session, seeding_, dropped);
    if (!added) log_.warn("cannot keep seeding downloads in the session: " + added.error());
  }

  // A torrent that finished and seeds on is kept in the session from then on.
  asio::awaitable<void> watch_seeding() {
    while (life_ == Life::Serving) {
      co_await refresh_seeding();
      co_await sleep(kSeedingCheckInterval);
    }
  }

  // The BitTorrent downloads that seed on: what the next session must hold
  // of them, since aria2c leaves finished downloads out.
  // While aria2c shuts down its lists empty; only the stop's own look (`stopping`) counts then.
  asio::awaitable<void> refresh_seeding(bool stopping = false) {
    const bool may = life_ == Life::Serving || (stopping && life_ == Life::Stopping);
    if (!may || settings_.save_session.empty() || !child_running()) co_return;
    std::string method = "aria2.tellActive";
    json keys = json::array({json::array({"gid", "bittorrent", "seeder", "infoHash", "dir"})});
    RpcOutcome active = co_await call_internal(std::move(method), std::move(keys));
    if (!active.ok || !active.value.is_array()) co_return;
    std::vector<SeedingEntry> now;
    for (const auto& task : active.value) {
      if (!task.is_object() || task.value("seeder", "") != "true") continue;
      method = "aria2.getOption";
      json args = json::array({task.value("gid", "")});
      RpcOutcome options = co_await call_internal(std::move(method), std::move(args));
      if (!options.ok) continue;
      std::string known;
      for (const auto& before : seeding_) {
        if (before.gid == task.value("gid", "")) known = before.torrent_path;
      }
      if (auto entry = seeding_entry(task, options.value, known, torrents_.dir()))
        now.push_back(std::move(*entry));
    }
    std::vector<std::string> dropped;
    for (const auto& before : seeding_) {
      if (std::none_of(now.begin(), now.end(), [&](const auto& e) { return e.gid == before.gid; }))
        dropped.push_back(before.gid);
    }
    if (now.size() != seeding_.size())
      log_.info("session: " + std::to_string(now.size()) + " finished downloads seed on");
    seeding_ = std::move(now);
    keep_seeding_in_session(dropped);
  }

  // aria2c saves every few seconds by itself; each save is published as soon as it lands.
  void watch_saved_session() {
    if (settings_.save_session.empty()) return;
    session_watch_.emplace(
        io_.get_executor(), settings_.aria2c_session,
        [this] {
          publish_session();
          asio::co_spawn(io_, refresh_seeding(), asio::detached);
        },
        [this](const std::string& reason) {
          log_.warn("cannot watch aria2c's session saves (" + reason +
                    "); looking at them every second instead");
        });
    session_watch_->start();
  }

  // Asks aria2c to save and publishes the save. Calls that arrive while a save
  // runs may have changed what it saves: they share the next one.
  asio::awaitable<RpcOutcome> save_session_now() {
    const std::uint64_t ticket = ++saves_wanted_;
    while (saves_done_ < ticket) {
      if (saving_) {
        const auto over = [this, ticket] { return !saving_ || saves_done_ >= ticket; };
        const bool over_in_time = co_await wait_until(over, kSessionSaveWait);
        if (!over_in_time) {
          co_return RpcOutcome{false, json{{"code", 1}, {"message", "The session save timed out"}}};
        }
        continue;
      }
      saving_ = true;
      const std::uint64_t covers = saves_wanted_;
      // (No temporaries inside a co_await expression: g++ 12 trips on them.)
      std::string method = "aria2.saveSession";
      json args = json::array();
      RpcOutcome outcome = co_await call_internal(std::move(method), std::move(args));
      if (outcome.ok && !publish_session()) {
        outcome = {false, json{{"code", 1}, {"message", "The session file could not be written"}}};
      }
      if (!outcome.ok) log_.warn("session save failed: " + outcome.value.dump());
      last_save_ = std::move(outcome);
      saves_done_ = covers;
      saving_ = false;
      wake_waiters();
    }
    co_return last_save_;
  }

  // A finished BitTorrent download stays in aria2c's session when it is saved
  // even once finished (the program adds magnets with force-save), a magnet's
  // follower under the gid and the link of its metadata download: loaded
  // again after a restart it would be fetched once more (into today's
  // download directory) and announced finished once more. It is left out of
  // the session file from now on. (A metadata download is finished only for
  // itself: its entry is what brings its follower back.)
  asio::awaitable<void> forget_finished(std::string gid) {
    std::string method = "aria2.tellStatus";
    json args =
        json::array({gid, json::array({"gid", "following", "followedBy", "infoHash", "dir"})});
    RpcOutcome status = co_await call_internal(std::move(method), std::move(args));
    if (!status.ok || !status.value.is_object()) co_return;
    const auto followed_by = status.value.find("followedBy");
    if (followed_by != status.value.end() && followed_by->is_array() && !followed_by->empty()) {
      keep_magnet_metadata(status.value.value("dir", ""), status.value.value("infoHash", ""));
      co_return;
    }
    publisher_.drop(gid);
    const std::string following = status.value.value("following", "");
    if (!following.empty()) publisher_.drop(following);
    if (life_ == Life::Serving) co_await save_session_now();
  }

  asio::awaitable<void> keep_metadata_of(std::string gid) {
    std::string method = "aria2.tellStatus";
    json args = json::array({gid, json::array({"followedBy", "infoHash", "dir"})});
    RpcOutcome status = co_await call_internal(std::move(method), std::move(args));
    if (!status.ok || !status.value.is_object()) co_return;
    const auto followed_by = status.value.find("followedBy");
    if (followed_by != status.value.end() && followed_by->is_array() && !followed_by->empty())
      keep_magnet_metadata(status.value.value("dir", ""), status.value.value("infoHash", ""));
  }

  // The torrents of downloads that are gone (removed, or finished and done
  // seeding) are not kept past the next start. The store is listed first, so
  // a torrent kept meanwhile for a new download is never among those looked at.
  asio::awaitable<void> forget_unused_torrents() {
    if (!torrents_.enabled()) co_return;
    const auto kept = torrents_.list();
    if (kept.empty()) co_return;
    std::set<std::string> hashes;
    const json keys = json::array({"infoHash"});
    const std::array<std::pair<const char*, json>, 3> lists{{
        {"aria2.tellActive", json::array({keys})},
        {"aria2.tellWaiting", json::array({0, kSweepMaxStopped, keys})},
        {"aria2.tellStopped", json::array({0, kSweepMaxStopped, keys})},
    }};
    for (const auto& [name, args] : lists) {
      std::string method = name;
      json params = args;
      RpcOutcome listed = co_await call_internal(std::move(method), std::move(params));
      // Nothing goes on what is not known for sure.
      if (!listed.ok || !listed.value.is_array()) co_return;
      for (const auto& task : listed.value) {
        if (task.is_object() && task.contains("infoHash") && task["infoHash"].is_string())
          hashes.insert(kestrune::net::ascii_lowercase(task["infoHash"].get<std::string>()));
      }
    }
    const std::string session = read_session_text(settings_.save_session).value_or("");
    const std::size_t removed = torrents_.forget_unused(kept, hashes, session);
    if (removed > 0)
      log_.info("torrents: " + std::to_string(removed) + " of downloads no longer there removed");
  }

  // The metadata of a magnet link, saved by aria2c beside the download as
  // "<info hash>.torrent": it moves into the store, where a replacement of
  // the download's trackers or web seeds finds it.
  void keep_magnet_metadata(const std::string& dir, const std::string& info_hash) {
    if (!settings_.keep_magnet_metadata || !torrents_.enabled() || dir.empty() ||
        info_hash.size() != 40)
      return;
    const auto saved =
        std::filesystem::path(dir) / (kestrune::net::ascii_lowercase(info_hash) + ".torrent");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(saved, ec) ||
        std::filesystem::file_size(saved, ec) > kMaxKeptTorrentBytes || ec)
      return;
    std::ifstream in(saved, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto kept = torrents_.keep(bytes.str(), saved.filename().string());
    if (!kept) {
      log_.warn("cannot keep the metadata of " + info_hash + ": " + kept.error());
      return;
    }
    ::unlink(saved.c_str());
  }

  // aria2c skips session entries it cannot read and says little about it.
  asio::awaitable<void> check_session_loaded() {
    json params = json::array({"token:" + internal_secret_});
    std::string method = "aria2.getGlobalStat";
    RpcOutcome stat = co_await link_.call(std::move(method), std::move(params));
    if (!stat.ok || !stat.value.is_object()) co_return;
    std::size_t loaded = 0;
    for (const char* key : {"numActive", "numWaiting", "numStopped"}) {
      const auto it = stat.value.find(key);
      if (it != stat.value.end() && it->is_string()) loaded += std::stoul(it->get<std::string>());
    }
    if (loaded < session_tasks_) {
      log_.warn("session: aria2c loaded " + std::to_string(loaded) + " of the " +
                std::to_string(session_tasks_) + " downloads in " + settings_.input_file +
                "; the file as it was is kept in " + settings_.input_file +
                std::string(kPreviousSessionSuffix));
    }
  }

  // Sends one call to aria2c and waits for its answer (or aria2c's end) at most `limit`.
  asio::awaitable<void> call_bounded(std::string method,
                                     std::chrono::steady_clock::duration limit) {
    auto answered = std::make_shared<bool>(false);
    asio::co_spawn(io_, call_and_tell(method, answered), asio::detached);
    const auto over = [this, &answered] { return *answered || child_exited(); };
    co_await wait_until(over, limit);
  }

  // The call may outlive its waiter: `answered` is shared.
  asio::awaitable<void> call_and_tell(std::string method, std::shared_ptr<bool> answered) {
    json params = json::array();
    params.push_back("token:" + internal_secret_);
    co_await link_.call(std::move(method), std::move(params));
    *answered = true;
    wake_waiters();
  }

  asio::awaitable<void> stop_sequence() {
    std::chrono::steady_clock::duration grace = 0s;
    if (life_ == Life::Stopping && child_running()) {
      co_await refresh_seeding(true);
      // aria2c writes its session when it exits, too; this one is the safe copy.
      co_await call_bounded("aria2.saveSession", kSaveSessionTimeout);
      publish_session();
      // aria2c notices a signal only when its event loop wakes up (at the
      // latest a second later), and aria2.forceShutdown waits three seconds;
      // a request right after the signal wakes it at once.
      ::kill(child_pid_, SIGTERM);
      co_await call_bounded("aria2.getVersion", kWakeWait);
      grace = kTermWait;
    }
    co_await end_child(grace);
  }

  // Waits `grace` for aria2c to end by itself, then asks it (SIGTERM), then makes it (SIGKILL).
  asio::awaitable<void> end_child(std::chrono::steady_clock::duration grace) {
    bool exited = co_await wait_child_exit(grace);
    if (!exited && child_running()) {
      ::kill(child_pid_, SIGTERM);
      exited = co_await wait_child_exit(kTermWait);
    }
    if (!exited && child_running()) {
      log_.warn("aria2c did not stop; killing it");
      ::kill(child_pid_, SIGKILL);
      co_await wait_child_exit(kTermWait);
    }
    co_await drain_output();
    log_.info("stopped");
    finish(0);
  }

  void on_shutdown_requested() {
    if (!move_to(Life::Stopping)) return;
    log_.info("stopping: aria2.shutdown");
    asio::co_spawn(io_, end_child(kShutdownWait), asio::detached);
  }

  void finish(int code) {
    if (!move_to(Life::Finished)) return;
    exit_code_ = code;
    if (ed2k_) ed2k_->shutdown();
    media_.stop_all();
    // aria2c's last save (at its exit) goes into the session file; its own
    // copy, with the passwords, goes.
    if (!settings_.aria2c_session.empty() && publish_session()) {
      ::unlink(settings_.aria2c_session.c_str());
    }
    server_.close();
    link_.close();
    if (session_watch_) session_watch_->stop();
    if (process_watch_) {
      boost::system::error_code ec;
      process_watch_->close(ec);
    }
    io_.stop();
  }

  asio::io_context io_;
  std::string conf_path_;
  EngineConf conf_;
  AdapterSettings settings_;
  LogFile& log_;
  StateLock lock_;
  std::string internal_secret_;
  Aria2cLink link_;
  SelectionMemory selections_;
  Dispatcher dispatcher_;
  PublicServer server_;
  Aria2cOutputSplitter splitter_;
  std::unique_ptr<ed2k::Ed2kBackend> ed2k_;
  BtMethods bt_methods_;
  asio::signal_set children_{io_, SIGCHLD};
  asio::signal_set stop_signals_{io_, SIGTERM, SIGINT, SIGHUP};
  std::optional<asio::posix::stream_descriptor> process_watch_;
  std::optional<SessionFileWatch> session_watch_;
  SessionPublisher publisher_;
  TorrentStore torrents_;
  std::uint64_t saves_wanted_ = 0;
  std::uint64_t saves_done_ = 0;
  bool saving_ = false;
  RpcOutcome last_save_;
  std::vector<asio::steady_timer*> waiters_;  // see wait_until

  Life life_ = Life::Starting;
  pid_t child_pid_ = -1;
  std::optional<int> child_status_;  // aria2c's wait status once it ended
  int open_pipes_ = 0;
  std::size_t session_tasks_ = 0;  // downloads in the session file at start
  std::optional<mode_t> download_umask_;
  std::uint16_t internal_port_ = 0;    // aria2c's RPC port
  std::vector<SeedingEntry> seeding_;  // see refresh_seeding
  int exit_code_ = 0;
  // Last: its workers' readers end before what they report to goes.
  media::MediaTasks media_;
};

std::optional<std::string> read_text_file(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void usage() {
  print_line(stderr, "usage: vantoro --conf-path=FILE");
}

}  // namespace

int run_adapter(int argc, char** argv) {
  std::string conf_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--conf-path=")) {
      conf_path = std::string(arg.substr(12));
    } else if (arg == "--conf-path" && i + 1 < argc) {
      conf_path = argv[++i];
    } else if (arg == "--version" || arg == "-v") {
      print_line(stdout, std::string("vantoro ") + KESTRUNE_VERSION);
      return 0;
    } else {
      usage();
      return 1;
    }
  }
  if (conf_path.empty()) {
    usage();
    return 1;
  }
  try {
    std::string error;
    const auto text = read_text_file(conf_path, error);
    if (!text) {
      print_line(stderr, "vantoro: cannot read " + conf_path + ": " + error);
      return 1;
    }
    auto conf = parse_engine_conf(*text);
    if (!conf) {
      print_line(stderr, "vantoro: " + conf_path + ": " + conf.error());
      return 1;
    }
    auto settings = adapter_settings(*conf);
    if (!settings) {
      print_line(stderr, "vantoro: " + conf_path + ": " + settings.error());
      return 1;
    }
    // The adapter's own files (log, lock, state) are private; aria2c gets the
    // user's umask back for the downloads.
    const mode_t user_umask = ::umask(077);

    LogFile log(settings->log_path, settings->log_max_bytes, settings->log_max_files,
                parse_log_level(settings->log_level));
    if (!log.open_error().empty()) {
      print_line(stderr,
                 "vantoro: cannot write log " + settings->log_path + ": " + log.open_error());
    }
    log.info(std::string("vantoro ") + KESTRUNE_VERSION + " starting with " + conf_path);

    std::filesystem::path lock_dir = settings->state_dir;
    if (lock_dir.empty()) lock_dir = std::filesystem::path(conf_path).parent_path();
    std::error_code ec;
    if (!lock_dir.empty()) {
      std::filesystem::create_directories(lock_dir, ec);
      // aria2c keeps its DHT tables and the adapter its memory here.
      if (!settings->state_dir.empty()) ::chmod(settings->state_dir.c_str(), 0700);
    }
    auto lock = StateLock::acquire(lock_dir / "vantoro.lock", kLockWait);
    if (!lock) {
      print_line(stderr, "vantoro: " + lock.error());
      log.error(lock.error());
      return 1;
    }
    // aria2c saves once more when its adapter is killed, with no one to filter
    // that save: it goes unread. (The session file already has what matters:
    // every add and every saveSession is written there before it answers.)
    if (!settings->aria2c_session.empty() && ::unlink(settings->aria2c_session.c_str()) != 0 &&
        errno != ENOENT) {
      log.warn("cannot remove " + settings->aria2c_session + ": " + std::strerror(errno));
    }
    // aria2c rewrites the session from what it could read: keep the file as it is now.
    std::size_t session_tasks = 0;
    if (!settings->input_file.empty()) {
      auto kept = keep_previous_session(settings->input_file);
      if (kept) {
        session_tasks = *kept;
      } else {
        log.warn("cannot keep the previous session: " + kept.error());
      }
    }
    // Passwords left by an adapter that did not end cleanly go; downloads that
    // log in wait paused until the program sets their password again.
    PreparedSession prepared_session;
    if (!settings->input_file.empty()) {
      auto prepared = prepare_session_file(settings->input_file, settings->retry_wait.count() > 0);
      if (prepared) {
        prepared_session = std::move(*prepared);
      } else {
        log.warn("cannot strip passwords from the session: " + prepared.error());
      }
    }
    // Sessions written before the engine kept torrents in its state
    // directory name them in download folders: they move before aria2c reads them.
    if (!settings->input_file.empty()) {
      const TorrentStore store(torrent_store_dir(settings->state_dir));
      if (auto text = read_session_text(settings->input_file); text && store.enabled()) {
        auto adopted = store.adopt(*text);
        if (!adopted) {
          log.warn("cannot keep torrents in " + store.dir().string() + ": " + adopted.error());
        } else if (adopted->text != *text) {
          auto written = write_private_file(settings->input_file, adopted->text);
          if (written) {
            store.remove_originals(adopted->originals);
          } else {
            log.warn("cannot point the session at the kept torrents: " + written.error());
          }
        }
      }
    }
    // aria2c refuses to start without its input file.
    if (!settings->input_file.empty() && !std::filesystem::exists(settings->input_file, ec)) {
      const int fd = ::open(settings->input_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }

    std::optional<std::string> session_text;
    if (!settings->save_session.empty()) session_text = read_session_text(settings->save_session);
    Adapter adapter(conf_path, std::move(*conf), std::move(*settings), log, std::move(*lock));
    if (session_text) adapter.adopt_session(*session_text);
    adapter.expect_session_tasks(session_tasks);
    adapter.use_download_umask(user_umask);
    adapter.hold_for_password(std::move(prepared_session.held_gids));
    adapter.retry_forever(prepared_session.forever_gids);
    adapter.pace_tries(prepared_session.paced_gids);
    return adapter.run();
  } catch (const std::exception& e) {
    print_line(stderr, std::string("vantoro: ") + e.what());
    return 1;
  }
}

}  // namespace vantoro
