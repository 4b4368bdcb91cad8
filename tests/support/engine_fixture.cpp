/*
 * Runs a vantoro engine as a child process for a test and talks to it as JSON-RPC over HTTP and
 * WebSocket. A start writes the configuration, spawns the program and polls it with calls until it
 * answers. The process state is held in pid_ and exit_status_: the engine counts as running while
 * the first is set and the second is empty, and running(), stop() and spawn() all build on that.
 * EngineNotifications is a separate WebSocket client whose own thread fills a queue that the test
 * thread drains.
 */
#include "support/engine_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/fixtures.h"

extern char** environ;

namespace kestrune::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kCallTimeout = 30s;
constexpr auto kPoll = 20ms;

// A file that is missing or cannot be opened gives empty text. start() relies on this for the
// stderr file before the first spawn, and children() for processes that vanish during its scan.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The proxy variables are cleared, as the program clears them for the engine.
std::vector<std::string> engine_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  static constexpr const char* kProxyVars[] = {"http_proxy", "https_proxy", "all_proxy",
                                               "no_proxy",   "HTTP_PROXY",  "HTTPS_PROXY",
                                               "ALL_PROXY",  "NO_PROXY"};
  std::vector<std::string> env;
  // Inherited entries that are set again below are dropped first, so an extra HOME replaces the
  // inherited one instead of standing beside it.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const char* p : kProxyVars) replaced = replaced || name == p;
    for (const auto& [n, v] : extra) replaced = replaced || name == n;
    if (!replaced) env.emplace_back(entry);
  }
  // The proxy variables are handed over as empty values rather than left out.
  for (const char* p : kProxyVars) env.push_back(std::string(p) + "=");
  for (const auto& [n, v] : extra) env.push_back(n + "=" + v);
  return env;
}

// Blocks the calling thread: the coroutine runs on a private io_context until the exchange is
// over. Errors travel out through `failure`, because a detached coroutine has no one to hand them
// to, and are thrown after run() returns. The HTTP status is passed back unchecked, so an error
// status does not throw.
HttpTextReply http_post(std::uint16_t port, std::string_view body) {
  asio::io_context io;
  HttpTextReply reply;
  std::string failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        beast::tcp_stream stream(io);
        // Set once, this single deadline of 30 s covers connecting, writing and reading together.
        stream.expires_after(kCallTimeout);
        auto [connect_ec] = co_await stream.async_connect(
            tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), tuple);
        if (connect_ec) {
          failure = "connect: " + connect_ec.message();
          co_return;
        }
        http::request<http::string_body> req{http::verb::post, "/jsonrpc", 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        req.set(http::field::content_type, "application/json");
        req.body() = std::string(body);
        req.prepare_payload();
        auto [write_ec, written] = co_await http::async_write(stream, req, tuple);
        if (write_ec) {
          failure = "write: " + write_ec.message();
          co_return;
        }
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // Raises Beast's default limit for response bodies to 256 MiB, so large replies do not
        // fail the read.
        parser.body_limit(256 * 1024 * 1024);
        auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, tuple);
        if (read_ec) {
          failure = "read: " + read_ec.message();
          co_return;
        }
        reply.status = parser.get().result_int();
        reply.body = parser.get().body();
      },
      asio::detached);
  io.run();
  if (!failure.empty()) throw std::runtime_error("engine POST failed: " + failure);
  return reply;
}

}  // namespace

// Only picks the ports; no process exists until spawn() or start(). The listen port stays the same
// for the fixture's life, while start() may replace the RPC port.
EngineFixture::EngineFixture(std::filesystem::path root, EngineFixtureOptions options)
    : root_(std::move(root)),
      options_(std::move(options)),
      rpc_port_(free_tcp_port()),
      listen_port_(free_tcp_port()) {}

EngineFixture::~EngineFixture() {
  if (pid_ > 0 && !exit_status_) stop();
}

// Runs on every spawn, so a changed rpc_port_ reaches the next engine. Input and saved session
// share one path, which lets a restarted engine load what the previous one saved.
void EngineFixture::write_conf() const {
  std::ostringstream conf;
  conf << "# Written by the engine test fixture.\n"
       << "enable-rpc=true\n"
       << "rpc-listen-port=" << rpc_port_ << "\n"
       << "rpc-secret=" << options_.secret << "\n"
       << "rpc-listen-all=false\n"
       << "rpc-allow-origin-all=true\n"
       << "rpc-max-request-size=16M\n"
       << (options_.write_dir ? "dir=" + download_dir().string() + "\n" : std::string())
       << "input-file=" << session_path().string() << "\n"
       << "save-session=" << session_path().string() << "\n"
       << "state-dir=" << state_dir().string() << "\n"
       << "log=" << log_path().string() << "\n"
       << "log-level=" << options_.log_level << "\n"
       << "log-max-size=10485760\n"
       << "log-max-files=3\n"
       << "quiet=true\n"
       << "stop-with-process=" << ::getpid() << "\n"
       << "listen-port=" << listen_port_ << "\n"
       << "enable-dht=false\n"
       << "bt-enable-lpd=false\n"
       << "file-allocation=none\n";
  // The test's own options come last, after the fixture's settings.
  for (const auto& [name, value] : options_.options) conf << name << "=" << value << "\n";
  write_file(conf_path(), conf.str());
}

void EngineFixture::spawn() {
  // An engine that has ended still counts as running here until running(), wait_exit() or
  // kill_hard() has collected its status.
  if (pid_ > 0 && !exit_status_) throw std::runtime_error("the engine is already running");
  std::filesystem::create_directories(root_);
  write_conf();
  // Cleared before the attempt, so a failed spawn leaves the fixture in the state of not running.
  pid_ = -1;
  exit_status_.reset();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const auto out = (root_ / "vantoro.stdout").string();
  const auto err = (root_ / "vantoro.stderr").string();
  // Appending keeps the output of earlier starts under the same root; start() therefore notes the
  // old length to find the new part.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);

  const std::string program = (test_bin_dir() / "vantoro").string();
  const std::string conf_arg = "--conf-path=" + conf_path().string();
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(conf_arg.c_str()),
                        nullptr};
  auto env = engine_environment(options_.environment);
  // The entries point into the strings of env, which must stay unchanged until the spawn returns.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno, so rc is what gets
  // translated.
  if (rc != 0) throw std::runtime_error("cannot start vantoro: " + std::string(std::strerror(rc)));
  pid_ = pid;
}

bool EngineFixture::wait_ready(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // An engine that has exited ends the wait at once, without using up the timeout.
    if (!running()) return false;
    try {
      const json reply = call("aria2.getVersion");
      // Checking the product keeps another server that took the port from passing as the engine. A
      // result of an unexpected type throws inside value() and counts as not ready yet.
      if (reply.contains("result") && reply["result"].value("product", "") == "Vantoro")
        return true;
    } catch (const std::exception&) {
      // Not listening yet.
    }
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

void EngineFixture::start() {
  // The port was free when the fixture picked it, but tests run side by side:
  // another one may have taken it since. Such a start gets a new port.
  for (int attempt = 1;; ++attempt) {
    // Marks where this attempt's output begins: with 120 bytes already in the file, the error text
    // below is read from offset 120, so an old port message cannot trigger another retry.
    const auto stderr_before = stderr_text().size();
    spawn();
    if (wait_ready()) return;
    const std::string err = stderr_text().substr(stderr_before);
    stop();
    // Only a failure to bind the RPC port is worth another attempt; other failures, and the last
    // attempt, end in the exception below.
    if (attempt < kStartAttempts && err.find("cannot listen on RPC port") != std::string::npos) {
      rpc_port_ = free_tcp_port();
      continue;
    }
    throw std::runtime_error("vantoro did not become ready: " + err);
  }
}

// Polls for the end of the child and keeps its status, since a child can be reaped only once;
// later calls return the stored value. Empty means still running at the deadline, or no process to
// wait for. A zero timeout makes exactly one check.
std::optional<int> EngineFixture::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its own code; death by signal gives 128 plus the number, as shells do,
      // so SIGKILL (9) becomes 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (r < 0) {
      // Without a status to collect, -1 is stored so that the fixture treats the engine as ended
      // instead of polling on.
      exit_status_ = -1;
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

// More than a query: the check reaps a child that has ended and records its exit status.
bool EngineFixture::running() {
  if (pid_ <= 0) return false;
  return !wait_exit(0ms).has_value();
}

// Asks with SIGTERM first and falls back to SIGKILL after the timeout. Does nothing when no engine
// is running, so it may be called again.
void EngineFixture::stop(std::chrono::milliseconds timeout) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  // This tests whether a status exists, not its value, so an exit code of 0 counts as ended too.
  if (wait_exit(timeout)) return;
  kill_hard();
}

void EngineFixture::kill_hard() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Can block without a timeout because SIGKILL cannot be caught or ignored.
  if (::waitpid(pid_, &status, 0) == pid_) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

// Finds the engine's direct children by reading the parent pid of each process in /proc;
// grandchildren are not included.
std::vector<pid_t> EngineFixture::children() const {
  std::vector<pid_t> out;
  if (pid_ <= 0) return out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process directories have purely numeric names; the other entries of /proc are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(entry.path() / "stat");
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a b) S 17 ..." the rest is " S 17 ...", which gives state S and parent 17.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid_) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::string EngineFixture::stdout_text() const {
  return slurp(root_ / "vantoro.stdout");
}
std::string EngineFixture::stderr_text() const {
  return slurp(root_ / "vantoro.stderr");
}

HttpTextReply EngineFixture::post(std::string_view body) {
  return http_post(rpc_port_, body);
}

HttpTextReply post_jsonrpc(std::uint16_t port, std::string_view body) {
  return http_post(port, body);
}

// Sends one request and returns the whole reply, including a JSON-RPC error; result() is the
// variant that throws on one. Throws here when the exchange fails or the body is not JSON.
json EngineFixture::call(std::string_view method, json params) {
  // A single value may be passed bare: "x" becomes ["x"], and with the secret in front
  // ["token:SECRET", "x"].
  if (!params.is_array()) params = json::array({std::move(params)});
  params.insert(params.begin(), "token:" + options_.secret);
  const json request{{"jsonrpc", "2.0"},
                     {"id", std::to_string(next_id_++)},
                     {"method", method},
                     {"params", std::move(params)}};
  const auto reply = post(request.dump());
  json parsed = json::parse(reply.body, nullptr, false);
  if (parsed.is_discarded()) throw std::runtime_error("engine reply is not JSON: " + reply.body);
  return parsed;
}

json EngineFixture::result(std::string_view method, json params) {
  json reply = call(method, std::move(params));
  if (!reply.contains("result")) {
    throw std::runtime_error(std::string(method) + " failed: " + reply.dump());
  }
  return std::move(reply["result"]);
}

// --- notifications -------------------------------------------------------------

struct EngineNotifications::Impl {
  // Declared before ws, which is built on it and must be destroyed first.
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  // Guards messages and closed, which the io thread and the test thread share. The outbox and
  // writing are touched only by handlers on the io thread and need no lock.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> messages;
  bool closed = false;
  std::deque<std::string> outbox;
  bool writing = false;
  std::thread thread;

  // Takes one whole message per round and posts the next read from the handler, so reads do not
  // overlap. An error ends the loop and marks the connection closed, but messages already queued
  // stay available.
  void read() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mutex);
      if (ec) {
        closed = true;
      } else {
        messages.push_back(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
      }
      changed.notify_all();
      if (!ec) {
        asio::post(io, [this] { read(); });
      }
    });
  }

  // Sends the outbox one message at a time, as a WebSocket stream allows a single write in
  // progress. The front string stays in the deque until its write completes because the buffer
  // refers to it; appending to a deque does not move it.
  void write_next() {
    if (outbox.empty()) {
      writing = false;
      return;
    }
    writing = true;
    ws.async_write(asio::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
      outbox.pop_front();
      if (ec) {
        writing = false;
        return;
      }
      write_next();
    });
  }
};

// Connecting and the handshake block and throw on failure, before a thread exists.
EngineNotifications::EngineNotifications(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), "/jsonrpc");
  impl_->ws.text(true);
  // Queued before the thread starts, since run() would return at once without work.
  impl_->read();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

EngineNotifications::~EngineNotifications() {
  // The socket is closed on the io thread, where its other operations run. That aborts the pending
  // read, which leaves run() without work, so the join can finish.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    impl->ws.next_layer().close(ec);
  });
  impl_->thread.join();
}

void EngineNotifications::send(std::string text) {
  // Hands the text to the io thread and returns without waiting for the write. A write in progress
  // picks up the new entry itself when it completes.
  asio::post(impl_->io, [impl = impl_.get(), text = std::move(text)]() mutable {
    impl->outbox.push_back(std::move(text));
    if (!impl->writing) impl->write_next();
  });
}

std::optional<std::string> EngineNotifications::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Closing also wakes the wait, yet queued messages are still handed out first; empty means a
  // timeout, or closed with nothing left.
  impl_->changed.wait_for(lock, timeout, [&] { return !impl_->messages.empty() || impl_->closed; });
  if (impl_->messages.empty()) return std::nullopt;
  std::string m = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return m;
}

// Looks for a notification whose first parameter carries this gid, and removes just that one. The
// messages it passes over stay in order for next() or a later wait.
bool EngineNotifications::wait_for(std::string_view method, std::string_view gid,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mutex);
  while (true) {
    for (auto it = impl_->messages.begin(); it != impl_->messages.end(); ++it) {
      const json m = json::parse(*it, nullptr, false);
      if (!m.is_object() || m.value("method", "") != method) continue;
      const auto params = m.find("params");
      if (params == m.end() || !params->is_array() || params->empty()) continue;
      if ((*params)[0].value("gid", "") != gid) continue;
      impl_->messages.erase(it);
      return true;
    }
    // Checked after the scan, so a match that arrived before the connection closed is still found.
    if (impl_->closed) return false;
    // Waiting releases the mutex, which lets the reader add messages; after a wake-up the whole
    // queue is scanned again.
    if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look below is not needed: nothing new arrived.
      return false;
    }
  }
}

}  // namespace kestrune::testing
