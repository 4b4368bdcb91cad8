// Round trips of aria2.getVersion and aria2.tellActive against a running aria2c:
// through RpcClient, next to a minimal raw-socket client making the same calls
// in the same run. Target: RpcClient adds at most 20% to the raw round trip.
//
// aria2c is started once with a secret; tellActive lists 20 active downloads
// held open by a local listener that never answers, so the reply carries real
// task records. The RpcClient calls run on an io_context driven by the
// benchmark thread (no thread hand-off in the measurement); the *_BlockOn
// variants go through the multi-threaded run time as a command would.
//
// Like the run time, the benchmark's io_context is run until the call is done,
// not until it runs out of work: a kept connection's deadline may still be
// waiting for its time after the call.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "app/runtime.h"
#include "aria2/aria2c_process.h"
#include "aria2/model/task.h"
#include "aria2/rpc.h"
#include "support/fixtures.h"

namespace {

using namespace kestrune;
using nlohmann::json;

// Runs `io` until `done` holds (false: `io` ran out of work first).
bool run_until(asio::io_context& io, const bool& done) {
  io.restart();
  while (!done) {
    if (io.run_one() == 0) return false;
  }
  return true;
}

constexpr int kActiveTasks = 20;
constexpr const char* kSecret = "bench-secret";

// A listener that accepts connections into its backlog and never answers, so
// aria2c's downloads from it stay active.
class Tarpit {
 public:
  Tarpit() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 256) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("tarpit");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Tarpit() { ::close(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct Env {
  Env()
      : engine(kSecret, dir.path() / "engine",
               {"--max-concurrent-downloads=" + std::to_string(kActiveTasks), "--timeout=600",
                "--connect-timeout=600", "--max-tries=0"}) {
    asio::io_context io;
    aria2::RpcClient client(engine.port(), kSecret);
    int added = 0;
    bool done = false;
    for (int i = 0; i < kActiveTasks; ++i) {
      const json params{json{"http://127.0.0.1:" + std::to_string(tarpit.port()) + "/file-" +
                             std::to_string(i) + ".bin"}};
      asio::co_spawn(
          io, aria2::json_rpc_call<std::string>(client, "addUri", params),
          [&](std::exception_ptr, const Result<std::string>&) { done = ++added == kActiveTasks; });
    }
    if (!run_until(io, done)) throw std::runtime_error("addUri");
  }
  kestrune::testing::TempDir dir;
  Tarpit tarpit;
  kestrune::testing::Aria2cProcess engine;
};

Env& env() {
  static Env instance;
  return instance;
}

// --- the raw client: one keep-alive socket, the same request bytes -------------

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : port_(port) { connect(); }
  ~RawClient() { ::close(fd_); }

  json call(const std::string& method) {
    const std::string body = R"({"jsonrpc":"2.0","id":")" + std::to_string(next_id_++) +
                             R"(","method":")" + method + R"(","params":["token:)" + kSecret +
                             R"("]})";
    std::string request =
        "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    write_all(request);
    std::string head = read_until_headers_end();
    const std::size_t length = content_length(head);
    std::string reply = buffer_.substr(0, length);
    while (reply.size() < length) {
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("raw read");
      reply.append(chunk, static_cast<std::size_t>(n));
    }
    buffer_.erase(0, std::min(buffer_.size(), length));
    if (reply.size() > length) reply.resize(length);
    if (head.find("Connection: close") != std::string::npos) {
      ::close(fd_);
      connect();
    }
    return json::parse(reply);
  }

 private:
  void connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("raw connect");
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    buffer_.clear();
  }
  void write_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n <= 0) throw std::runtime_error("raw write");
      done += static_cast<std::size_t>(n);
    }
  }
  std::string read_until_headers_end() {
    for (;;) {
      if (auto pos = buffer_.find("\r\n\r\n"); pos != std::string::npos) {
        std::string head = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 4);
        return head;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("raw read");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  static std::size_t content_length(const std::string& head) {
    auto pos = head.find("Content-Length: ");
    if (pos == std::string::npos) throw std::runtime_error("no Content-Length");
    return std::stoul(head.substr(pos + 16));
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t next_id_ = 1;
};

// --- benchmarks ------------------------------------------------------------------

template <class T>
void run_client(benchmark::State& state, const char* method, std::size_t expected_size) {
  auto& e = env();
  asio::io_context io;
  aria2::RpcClient client(e.engine.port(), kSecret);
  for (auto _ : state) {
    bool ok = false;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto r = co_await aria2::json_rpc_call<T>(client, method);
          if constexpr (std::is_same_v<T, json>) {
            ok = r.has_value() && (expected_size == 0 || r->size() == expected_size);
          } else {
            ok = r.has_value() && r->size() == expected_size;
          }
          benchmark::DoNotOptimize(r);
          done = true;
        },
        asio::detached);
    run_until(io, done);
    if (!ok) {
      state.SkipWithError("call failed");
      break;
    }
  }
}

void BM_RawSocket_GetVersion(benchmark::State& state) {
  RawClient raw(env().engine.port());
  for (auto _ : state) {
    json reply = raw.call("aria2.getVersion");
    if (!reply.contains("result")) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

void BM_RpcClient_GetVersion(benchmark::State& state) {
  run_client<json>(state, "getVersion", 0);
}

void BM_RawSocket_TellActive(benchmark::State& state) {
  RawClient raw(env().engine.port());
  for (auto _ : state) {
    json reply = raw.call("aria2.tellActive");
    if (reply["result"].size() != kActiveTasks) {
      state.SkipWithError("unexpected task count");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

void BM_RpcClient_TellActive_Json(benchmark::State& state) {
  run_client<json>(state, "tellActive", kActiveTasks);
}

void BM_RpcClient_TellActive_Tasks(benchmark::State& state) {
  run_client<std::vector<aria2::Aria2Task>>(state, "tellActive", kActiveTasks);
}

// As a command calls it: from outside the run time, through its worker threads.
void BM_RpcClient_GetVersion_BlockOn(benchmark::State& state) {
  auto& e = env();
  Runtime rt(2, 1);
  aria2::RpcClient client(e.engine.port(), kSecret);
  for (auto _ : state) {
    auto r = rt.block_on(aria2::json_rpc_call<json>(client, "getVersion"));
    if (!r) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

// Raw and RpcClient calls alternating in one loop, so both see the same load on
// a shared machine; reports the mean of each and the share RpcClient adds.
template <class T>
void interleaved(benchmark::State& state, const char* method, std::size_t expected_size) {
  using clock = std::chrono::steady_clock;
  auto& e = env();
  RawClient raw(e.engine.port());
  asio::io_context io;
  aria2::RpcClient client(e.engine.port(), kSecret);
  const std::string full = std::string("aria2.") + method;
  clock::duration raw_total{}, client_total{};
  std::int64_t rounds = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    json reply = raw.call(full);
    const auto t1 = clock::now();
    bool ok = false;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto r = co_await aria2::json_rpc_call<T>(client, method);
          ok = r.has_value() && (expected_size == 0 || r->size() == expected_size);
          benchmark::DoNotOptimize(r);
          done = true;
        },
        asio::detached);
    run_until(io, done);
    const auto t2 = clock::now();
    if (!ok || !reply.contains("result")) {
      state.SkipWithError("call failed");
      break;
    }
    raw_total += t1 - t0;
    client_total += t2 - t1;
    ++rounds;
  }
  if (rounds == 0) return;
  const double raw_us = std::chrono::duration<double, std::micro>(raw_total).count() / rounds;
  const double client_us = std::chrono::duration<double, std::micro>(client_total).count() / rounds;
  state.counters["raw_us"] = raw_us;
  state.counters["client_us"] = client_us;
  state.counters["added_pct"] = 100.0 * (client_us - raw_us) / raw_us;
}

void BM_Interleaved_GetVersion(benchmark::State& state) {
  interleaved<json>(state, "getVersion", 0);
}
void BM_Interleaved_TellActive_Json(benchmark::State& state) {
  interleaved<json>(state, "tellActive", kActiveTasks);
}
void BM_Interleaved_TellActive_Tasks(benchmark::State& state) {
  interleaved<std::vector<aria2::Aria2Task>>(state, "tellActive", kActiveTasks);
}

BENCHMARK(BM_Interleaved_GetVersion)->MinTime(2.0);
BENCHMARK(BM_Interleaved_TellActive_Json)->MinTime(2.0);
BENCHMARK(BM_Interleaved_TellActive_Tasks)->MinTime(2.0);
BENCHMARK(BM_RawSocket_GetVersion)->MinTime(1.0);
BENCHMARK(BM_RpcClient_GetVersion)->MinTime(1.0);
BENCHMARK(BM_RawSocket_TellActive)->MinTime(1.0);
BENCHMARK(BM_RpcClient_TellActive_Json)->MinTime(1.0);
BENCHMARK(BM_RpcClient_TellActive_Tasks)->MinTime(1.0);
BENCHMARK(BM_RpcClient_GetVersion_BlockOn)->MinTime(1.0);

}  // namespace
