// What the engine adapter costs: the latency it adds to RPC calls (getVersion,
// tellActive) next to the same calls straight to aria2c, and the throughput of
// a 1 GiB loopback download through Kestrune's configuration next to aria2c run
// by hand with the same download settings (the adapter is not in the data path).
//
// Latency benchmarks report median_us and p90_us per call on one kept-alive
// connection; the download benchmarks report bytes_per_second; the idle
// benchmark reports the CPU seconds (user + system) the adapter and its aria2c
// spend over 30 s with no downloads.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/engine_fixture.h"
#include "support/fixtures.h"
#include "support/free_port.h"
#include "support/http_server.h"

// Measures a plain aria2c and one run behind the adapter with the same client code, so the figures
// can be set side by side. RpcConnection carries the JSON-RPC calls for the latency and download
// runs; the latency runs share one pair of engines built on first use, while each download or idle
// run starts its own. A download takes its bytes from BulkServer, writes them into a MemoryDir and
// reports its own time to the library. The idle runs read processor time from /proc before and
// after a long sleep. Engines need time to come up, so connecting is retried and settling pauses
// come before measurements.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using json = nlohmann::json;
using kestrune::testing::EngineFixture;
using kestrune::testing::EngineNotifications;
using namespace std::chrono_literals;

// The ull suffix keeps the product, 1,073,741,824, in 64 bits. The same constant gives the
// Content-Length, ends the send loop and is the byte count behind bytes_per_second, so the three
// cannot drift apart.
constexpr std::uint64_t kDownloadBytes = 1024ull * 1024 * 1024;
// Both engines are started with this one secret, which lets RpcConnection::call put the same token
// in front of the parameters whichever engine it talks to.
constexpr const char* kSecret = "bench-secret";

// Kestrune's built-in engine defaults, minus the two that would leave loopback
// (DHT, local peer discovery).
const std::vector<std::pair<std::string, std::string>> kKestruneDefaults = {
    {"enable-rpc", "true"},
    {"rpc-allow-origin-all", "true"},
    {"rpc-listen-all", "false"},
    {"state-save-interval", "10"},
    {"disk-cache", "64M"},
    {"file-allocation", "trunc"},
    {"no-file-allocation-limit", "64M"},
    {"save-session-interval", "10"},
    {"detach-share-only", "true"},
    {"check-certificate", "true"},
    {"max-file-not-found", "10"},
    {"max-tries", "0"},
    {"retry-wait", "10"},
    {"connect-timeout", "10"},
    {"timeout", "10"},
    {"http-accept-gzip", "true"},
    {"remote-time", "false"},
    {"summary-interval", "0"},
    {"bt-encryption", "preferred"},
    {"bt-max-peers", "128"},
    {"bt-first-last-piece-first", "true"},
    {"bt-port-mapping", "true"},
    {"bt-seed-unverified", "false"},
    {"enable-peer-exchange", "true"}};

// The download settings of the list above, as aria2c's command line takes them.
const std::vector<std::string> kByHandDownloadOptions = {"--disk-cache=64M",
                                                         "--file-allocation=trunc",
                                                         "--no-file-allocation-limit=64M",
                                                         "--max-tries=0",
                                                         "--retry-wait=10",
                                                         "--connect-timeout=10",
                                                         "--timeout=10",
                                                         "--http-accept-gzip=true",
                                                         "--remote-time=false",
                                                         "--max-file-not-found=10",
                                                         "--check-certificate=true"};

// Serves one endless-looking file of kDownloadBytes as fast as the socket takes it.
class BulkServer {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back for
  // url(). Listening starts before the thread does, so a client may connect as soon as the
  // constructor returns.
  BulkServer() : chunk_(1024 * 1024, 'k') {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: the flag is set first, then shutdown wakes an accept4 that is blocked on
  // the listening socket, and join waits for the accept loop to leave. Without the wake-up, join
  // could wait forever.
  ~BulkServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  [[nodiscard]] std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/big.bin";
  }

 private:
  // Each connection gets its own detached thread, so a long transfer does not hold up the next
  // client. A failed accept ends the loop, which is also how the destructor stops it.
  void accept_loop() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::thread([this, c] { serve(c); }).detach();
    }
  }
  // Reads up to the blank line that ends the request head and ignores what was asked for: path,
  // method and ranges make no difference, the answer is the full file. A peer that closes or fails
  // before that line gets no reply.
  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
        std::to_string(kDownloadBytes) + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole benchmark process. A head that is not sent in full counts as a failure,
    // and the body is skipped.
    bool ok =
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
    // send may take fewer bytes than offered, so progress follows its return value. The min trims
    // the last piece to what is left: with 1 MiB chunks taken whole, 1024 rounds make up the file.
    // After a short send the next one starts again at the front of the chunk, which is harmless
    // because all its bytes are equal.
    for (std::uint64_t sent = 0; ok && sent < kDownloadBytes;) {
      const auto n =
          ::send(c, chunk_.data(), std::min<std::uint64_t>(chunk_.size(), kDownloadBytes - sent),
                 MSG_NOSIGNAL);
      ok = n > 0;
      sent += ok ? static_cast<std::uint64_t>(n) : 0;
    }
    ::close(c);
  }

  std::string chunk_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the destroying thread and read by the accept thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// aria2c started by hand: command-line options, RPC on its own port.
class DirectAria2c {
 public:
  // Returns as soon as the process is spawned, before its RPC port is listening; callers rely on
  // the retries in RpcConnection to wait for it. The port is chosen first because it goes into the
  // command line.
  explicit DirectAria2c(const std::filesystem::path& dir)
      : port_(kestrune::testing::free_tcp_port()) {
    std::vector<std::string> args = {"aria2c",
                                     "--enable-rpc",
                                     "--rpc-listen-port=" + std::to_string(port_),
                                     "--rpc-secret=" + std::string(kSecret),
                                     "--dir=" + dir.string(),
                                     "--quiet=true",
                                     "--enable-dht=false",
                                     "--bt-enable-lpd=false",
                                     "--stop-with-process=" + std::to_string(::getpid())};
    args.insert(args.end(), kByHandDownloadOptions.begin(), kByHandDownloadOptions.end());
    // argv holds pointers into the strings of args, so args must not grow or change between here
    // and the spawn. The closing null pointer is how the spawned program finds the end of the
    // list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "aria2c", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~DirectAria2c() {
    // The guard matters: after a failed spawn pid_ is -1, and kill with -1 would signal every
    // process this user may signal. waitpid then reaps the child so that no zombie stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// One kept-alive HTTP connection for JSON-RPC calls.
class RpcConnection {
 public:
  // Doubles as the wait for an engine that is still starting: up to 500 attempts with 10 ms
  // between them, about 5 s of sleeping. The socket is closed after each failure so the next
  // connect opens a fresh one. If every attempt fails, set_option throws on the closed socket.
  explicit RpcConnection(std::uint16_t port) : socket_(io_), port_(port) {
    for (int i = 0; i < 500; ++i) {
      boost::system::error_code ec;
      socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
      if (!ec) break;
      socket_.close();
      std::this_thread::sleep_for(10ms);
    }
    // Turns off Nagle's algorithm, so a small request is sent at once and its delay does not end
    // up in the latency figures.
    socket_.set_option(tcp::no_delay(true));
  }
  // Takes params by value because the token is inserted as its first element; the caller's array
  // stays unchanged and can be passed again. It must be a JSON array. The call blocks until the
  // reply is read, so one request is in flight at a time and the constant id is enough.
  json call(const std::string& method, json params) {
    params.insert(params.begin(), std::string("token:") + kSecret);
    http::request<http::string_body> req{http::verb::post, "/jsonrpc", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(http::field::content_type, "application/json");
    req.body() =
        json{{"jsonrpc", "2.0"}, {"id", "1"}, {"method", method}, {"params", params}}.dump();
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    // The buffer is a member because a read may take in more than one response needs; the surplus
    // must still be there for the next call on this connection.
    http::read(socket_, buffer_, res);
    return json::parse(res.body());
  }

 private:
  // Must stay declared ahead of socket_, which is constructed from it and has to be destroyed
  // before it.
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::uint16_t port_;
};

// Both engines, each with three downloads kept active so tellActive has work.
struct Engines {
  Engines()
      : vantoro(tmp.path() / "vantoro",
                {.secret = kSecret, .log_level = "warn", .options = kKestruneDefaults}),
        direct(tmp.path() / "direct") {
    server.serve_slow("/slow.bin", std::string(8 * 1024 * 1024, 's'), 16 * 1024);
    vantoro.start();
    RpcConnection v(vantoro.rpc_port());
    RpcConnection d(direct.port());
    // Both engines get the same three downloads, so their tellActive replies list comparable work.
    // The URL is the same each time, so the out option gives each download its own file name, s0
    // to s2.
    for (int i = 0; i < 3; ++i) {
      for (auto* c : {&v, &d}) {
        c->call("aria2.addUri", json::array({json::array({server.url("/slow.bin")}),
                                             json{{"out", "s" + std::to_string(i)}}}));
      }
    }
    // addUri returns before a transfer is under way; the pause lets the downloads become active
    // before anything is measured.
    std::this_thread::sleep_for(500ms);
  }
  // Declared first and so destroyed last, after the engines that work in directories below it.
  kestrune::testing::TempDir tmp;
  kestrune::testing::HttpServer server;
  EngineFixture vantoro;
  DirectAria2c direct;
};

// Built on the first call and kept until the process exits, so the latency benchmarks share one
// pair of engines. Start-up happens while the caller's arguments are evaluated, outside the timed
// loop.
Engines& engines() {
  static Engines e;
  return e;
}

// Times each call separately, from building the request to parsing the reply, and reports
// percentiles, which a few slow outliers distort less than a mean.
void measure_calls(benchmark::State& state, std::uint16_t port, const std::string& method,
                   json params) {
  RpcConnection connection(port);
  connection.call(method, params);  // warm up the connection
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    json reply = connection.call(method, params);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!reply.contains("result")) state.SkipWithError(reply.dump().c_str());
    benchmark::DoNotOptimize(reply);
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    // With 3000 samples the median is element 1500 and the 90th percentile element 2700 of the
    // sorted list. Integer division keeps both indexes below the size, even for a single sample.
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p90_us"] = micros[micros.size() * 9 / 10];
  }
}

void BM_GetVersion_Aria2cDirect(benchmark::State& state) {
  measure_calls(state, engines().direct.port(), "aria2.getVersion", json::array());
}
void BM_GetVersion_ThroughVantoro(benchmark::State& state) {
  measure_calls(state, engines().vantoro.rpc_port(), "aria2.getVersion", json::array());
}
void BM_TellActive_Aria2cDirect(benchmark::State& state) {
  measure_calls(state, engines().direct.port(), "aria2.tellActive", json::array());
}
void BM_TellActive_ThroughVantoro(benchmark::State& state) {
  measure_calls(state, engines().vantoro.rpc_port(), "aria2.tellActive", json::array());
}
// A fixed count gives both sides of each comparison the same number of samples.
BENCHMARK(BM_GetVersion_Aria2cDirect)->Iterations(3000);
BENCHMARK(BM_GetVersion_ThroughVantoro)->Iterations(3000);
BENCHMARK(BM_TellActive_Aria2cDirect)->Iterations(3000);
BENCHMARK(BM_TellActive_ThroughVantoro)->Iterations(3000);

// From addUri to the completion notification on the engine's WebSocket.
double timed_download(std::uint16_t port, const std::filesystem::path& dir) {
  // One server for all downloads, started on the first call, so both engines fetch from the same
  // source.
  static BulkServer server;
  // No out option is sent, so the name comes from the end of the URL; it must match the one in
  // BulkServer::url(). A leftover file would otherwise meet the new download.
  std::filesystem::remove(dir / "big.bin");
  // Opened before addUri, so a completion notification cannot arrive before anyone listens for it.
  EngineNotifications events(port);
  RpcConnection rpc(port);
  const auto start = std::chrono::steady_clock::now();
  const std::string gid =
      rpc.call("aria2.addUri", json::array({json::array({server.url()})}))["result"];
  if (!events.wait_for("aria2.onDownloadComplete", gid, 120s)) return -1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Clean-up comes after the time is taken and is not counted. Deleting the file gives back the 1
  // GiB it occupies, which is memory when the directory is in /dev/shm.
  rpc.call("aria2.removeDownloadResult", json::array({gid}));
  std::filesystem::remove(dir / "big.bin");
  return seconds;
}

// Downloads land in memory (/dev/shm when there is one), so the disk's mood
// does not drown the comparison.
class MemoryDir {
 public:
  MemoryDir() {
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = (base / "vantoro-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~MemoryDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, as a destructor must not let an
    // exception out.
    std::filesystem::remove_all(path_, ec);
  }
  MemoryDir(const MemoryDir&) = delete;
  MemoryDir& operator=(const MemoryDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Only the engine under test is started. tmp is declared before both optionals, so the engine is
// stopped before its directory is deleted.
void download_benchmark(benchmark::State& state, bool through_vantoro) {
  MemoryDir tmp;
  std::optional<EngineFixture> vantoro;
  std::optional<DirectAria2c> direct;
  std::uint16_t port = 0;
  std::filesystem::path dir;
  if (through_vantoro) {
    vantoro.emplace(tmp.path(),
                    kestrune::testing::EngineFixtureOptions{
                        .secret = kSecret, .log_level = "warn", .options = kKestruneDefaults});
    vantoro->start();
    port = vantoro->rpc_port();
    dir = vantoro->download_dir();
  } else {
    direct.emplace(tmp.path());
    port = direct->port();
    dir = tmp.path();
    // Sends nothing; its constructor returns once aria2c accepts connections, which keeps start-up
    // out of the first download's time.
    RpcConnection wait_until_up(port);
  }
  for (auto _ : state) {
    const double seconds = timed_download(port, dir);
    if (seconds < 0) {
      state.SkipWithError("download did not complete");
      break;
    }
    // Hands the library the time from addUri to completion, so the preparation and clean-up in
    // timed_download stay out of the result.
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadBytes));
}

void BM_Download1GiB_Aria2cByHand(benchmark::State& state) {
  download_benchmark(state, false);
}
void BM_Download1GiB_ThroughVantoro(benchmark::State& state) {
  download_benchmark(state, true);
}
// Each of the five repetitions runs the whole function again, with a new engine and an empty
// directory, and the library adds mean, median and deviation.
BENCHMARK(BM_Download1GiB_Aria2cByHand)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download1GiB_ThroughVantoro)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

// --- idle cost ------------------------------------------------------------------------

constexpr auto kIdleSettle = 3s;  // start-up work out of the way
constexpr auto kIdleSpan = 30s;

// utime + stime of a process from /proc/<pid>/stat, in seconds; -1 when unreadable.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or parentheses, so counting
  // fields is reliable only after the last closing one. An unreadable file gives an empty string
  // and ends in the -1 below.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  // The fields after the name start with the state (field 3); utime and stime are 14 and 15.
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  unsigned long long ticks = 0;
  // The first word read is field 3, so the loop skips eleven fields and adds the last two. At 100
  // ticks per second, 200 user and 50 system ticks give 2.5 s.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stoull(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// An engine with Kestrune's settings and no downloads, left alone for 30 s.
void BM_IdleCpu30s(benchmark::State& state) {
  kestrune::testing::TempDir tmp;
  EngineFixture engine(tmp.path() / "idle",
                       {.secret = kSecret, .log_level = "warn", .options = kKestruneDefaults});
  engine.start();
  const auto children = engine.children();
  // children[0] is taken to be aria2c below, which holds only while the adapter has exactly one
  // child.
  if (children.size() != 1) {
    state.SkipWithError("the adapter runs no aria2c");
    return;
  }
  std::this_thread::sleep_for(kIdleSettle);
  double adapter = 0;
  double aria2c = 0;
  for (auto _ : state) {
    const double adapter_before = cpu_seconds(engine.pid());
    const double aria2c_before = cpu_seconds(children[0]);
    std::this_thread::sleep_for(kIdleSpan);
    adapter = cpu_seconds(engine.pid()) - adapter_before;
    aria2c = cpu_seconds(children[0]) - aria2c_before;
    // The reported time is therefore the fixed 30 s; the measurement itself is in the two
    // counters.
    state.SetIterationTime(std::chrono::duration<double>(kIdleSpan).count());
  }
  state.counters["vantoro_cpu_s"] = adapter;
  state.counters["aria2c_cpu_s"] = aria2c;
}
BENCHMARK(BM_IdleCpu30s)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The same idle engine with ED2K off (port 0), on but never used, and on with
// amuled started by a search that has ended. Every process of the engine's
// tree counts: the adapter, aria2c and amuled.
void BM_IdleCpu30sEd2k(benchmark::State& state) {
  // The order must match the Arg values 0, 1 and 2 in the registration below, because the argument
  // is cast straight to this type.
  enum Ed2k { kOff, kUnused, kAmuledStarted };
  const auto mode = static_cast<Ed2k>(state.range(0));
  kestrune::testing::TempDir tmp;
  auto options = kKestruneDefaults;
  const auto port = [](std::uint16_t p) { return std::to_string(p); };
  options.emplace_back("ed2k-listen-port",
                       mode == kOff ? "0" : port(kestrune::testing::free_tcp_port()));
  options.emplace_back("ed2k-udp-listen-port", port(kestrune::testing::free_tcp_port()));
  EngineFixture engine(tmp.path() / "idle",
                       {.secret = kSecret, .log_level = "warn", .options = options});
  engine.start();
  if (mode == kAmuledStarted) {
    const json started = engine.call("aria2.ed2kSearch", json::array({"payload", json::object()}));
    if (!started.contains("result")) {
      state.SkipWithError(("the search did not start: " + started.dump()).c_str());
      return;
    }
    // Polls for up to 60 s until a second child appears. Running out of time is not reported here;
    // the child count check further down catches it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (engine.children().size() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
    // A search of a network nobody answers ends by itself.
    std::this_thread::sleep_for(kIdleSettle * 10);
  }
  const auto children = engine.children();
  const std::size_t expected = mode == kAmuledStarted ? 2 : 1;
  if (children.size() != expected) {
    state.SkipWithError("the adapter does not run the expected children");
    return;
  }
  std::this_thread::sleep_for(kIdleSettle);
  // Uses the child list taken before the settling pause, so both readings add up the same
  // processes and their difference is what that set spent.
  const auto tree_cpu = [&] {
    double total = cpu_seconds(engine.pid());
    for (const pid_t child : children) total += cpu_seconds(child);
    return total;
  };
  double spent = 0;
  for (auto _ : state) {
    const double before = tree_cpu();
    std::this_thread::sleep_for(kIdleSpan);
    spent = tree_cpu() - before;
    state.SetIterationTime(std::chrono::duration<double>(kIdleSpan).count());
  }
  state.counters["engine_tree_cpu_s"] = spent;
}
BENCHMARK(BM_IdleCpu30sEd2k)
    ->ArgName("off_unused_started")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
