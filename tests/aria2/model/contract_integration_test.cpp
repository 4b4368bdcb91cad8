// The engine records against a real engine: Debian's aria2c on a loopback port,
// downloading from the local test server. Every reply the task service reads is
// decoded through the records, from text and (for the batched call) from values,
// and the WebSocket notifications carry the task identifiers.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "aria2/model/model.h"
#include "record_io/reader.h"
#include "support/fixtures.h"
#include "support/http_server.h"

// POSIX leaves it to the program to declare this variable; start() copies it into the engine's
// environment with HOME replaced.
extern char** environ;

namespace kestrune::aria2::contract_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// Bounds one whole exchange in post_rpc, and the connect and handshake of the listener.
constexpr auto kCallTimeout = 10s;
// Bounds each wait for the engine to get somewhere: a task status, the WebSocket becoming ready, a
// notification arriving.
constexpr auto kWaitLimit = 30s;
constexpr std::string_view kSecret = "contract-secret-7f3a";

// ---- records this test reads its envelopes and notifications with ----------------------

// The JSON-RPC reply envelope, with the result read straight into T.
template <class T>
struct Reply {
  // Both members are optional so that a reply carrying just one of them still decodes;
  // Engine::result then decides whether it counts as an answer.
  std::optional<T> result;
  // Kept as raw JSON because only its presence is tested.
  std::optional<json> error;
};

// The pointer parameter only selects the overload and is never read. As a template, it gives each
// result type a description of its own.
template <class T>
const kestrune::record_io::RecordDesc& json_record(const Reply<T>*) {
  // Built on the first call for each T and kept until the program ends, so the returned reference
  // stays valid.
  static const kestrune::record_io::RecordDesc desc{
      "JsonRpcResponse",
      {
          kestrune::record_io::field<&Reply<T>::result>("result"),
          kestrune::record_io::field<&Reply<T>::error>("error"),
      }};
  return desc;
}

struct Notification {
  std::string method;
  // One entry for each task the notification names; wait_for() searches all of them.
  std::vector<Aria2EventGid> params;
};

const kestrune::record_io::RecordDesc& json_record(const Notification*) {
  // Frames are decoded on the listener's thread, so this is first built there; initialisation of a
  // local static is thread-safe.
  static const kestrune::record_io::RecordDesc desc{
      "Aria2Notification",
      {
          kestrune::record_io::field<&Notification::method>("method"),
          kestrune::record_io::field<&Notification::params>("params"),
      }};
  return desc;
}

// ---- a bencoder for the test's own torrents ------------------------------------------------

struct Bencode {
  // The encoded text so far. The methods append to it and return the object, so calls can be
  // chained.
  std::string text;

  // The prefix is the length in bytes: "name" becomes 4:name.
  Bencode& str(std::string_view s) {
    text += std::to_string(s.size()) + ":" + std::string(s);
    return *this;
  }
  // The sign is kept, so -5 becomes i-5e, which the torrent with the negative creation date relies
  // on.
  Bencode& num(std::int64_t n) {
    text += "i" + std::to_string(n) + "e";
    return *this;
  }
  // Takes text that is already encoded and adds no length prefix, which is how one dictionary is
  // nested in another.
  Bencode& raw(const std::string& encoded) {
    text += encoded;
    return *this;
  }
};

// A dictionary whose keys the caller gives in sorted order, as bencoding requires.
std::string dict(const std::vector<std::pair<std::string, std::string>>& members) {
  // Members come out in the order given, without sorting. The single member "a" with bnum(1) gives
  // d1:ai1ee.
  Bencode b;
  b.text = "d";
  for (const auto& [key, encoded] : members) b.str(key).raw(encoded);
  b.text += "e";
  return b.text;
}

std::string bstr(std::string_view s) {
  return Bencode{}.str(s).text;
}
std::string bnum(std::int64_t n) {
  return Bencode{}.num(n).text;
}

std::string single_file_torrent(std::string_view name, std::int64_t creation_date,
                                std::string_view announce) {
  // 40000 bytes in pieces of 16384 make two full pieces and a shorter third, hence three 20-byte
  // hashes below. The test expects "40000", "16384" and "3" back from the engine, so these numbers
  // have to change together.
  constexpr std::int64_t kLength = 40000;
  constexpr std::int64_t kPieceLength = 16384;
  const std::string pieces(20 * 3, 'p');  // three pieces; never checked while paused
  // Sorted by byte value: "piece length" comes before "pieces" because a space is lower than 's'.
  const std::string info = dict({{"length", bnum(kLength)},
                                 {"name", bstr(name)},
                                 {"piece length", bnum(kPieceLength)},
                                 {"pieces", bstr(pieces)}});
  return dict({{"announce", bstr(announce)},
               {"comment", bstr("made by the contract test")},
               {"creation date", bnum(creation_date)},
               {"info", info}});
}

// aria2.addTorrent takes the torrent as base64 text. Three bytes are packed into 24 bits and read
// out as four 6-bit indexes: "Man" is 0x4D616E, which gives 19, 22, 5, 46 and so "TWFu".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as an addition because size() is unsigned, and size() - 2 would wrap around for inputs
  // shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Without the casts, a byte of 0x80 or above could be sign-extended where char is signed, and
    // would overwrite the bits of its neighbours.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One or two bytes are left over, and '=' fills the group up to four characters: "M" gives
  // "TQ==" and "Ma" gives "TWE=".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// ---- the engine process -------------------------------------------------------------------

std::uint16_t free_loopback_port() {
  // Binding to port 0 lets the system pick a free port. The acceptor closes on return so that the
  // engine can bind it; another process may get there first, which is one reason Aria2Process
  // tries more than once.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// The error_code overload of connect turns a refused connection into false instead of an
// exception, as refusal is normal while the engine is starting.
bool port_accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

// Searches PATH by hand so that SetUp can skip the test on machines without the engine, before
// anything is spawned.
bool aria2c_installed() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    // For the last entry colon is npos and substr takes all that is left: "/usr/bin:/bin" yields
    // "/usr/bin", then "/bin". Empty entries are passed over.
    const std::filesystem::path dir(rest.substr(0, colon));
    if (!dir.empty() && access((dir / "aria2c").c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// aria2c with RPC on a loopback port, isolated in a temp directory (HOME included, so it
// keeps no state of the user's).
class Aria2Process {
 public:
  // Does not throw when the engine fails to start; the caller has to check running() before using
  // rpc_port().
  explicit Aria2Process(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "downloads");
    // Each attempt picks new ports, so a port lost to another process does not spoil the next one.
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
      rpc_port_ = free_loopback_port();
      if (start(root) && wait_until_listening()) break;
      // Does nothing if the child has already exited. If it is alive but never listened, this ends
      // it and resets pid_, which the loop condition needs for another attempt.
      stop();
    }
  }
  ~Aria2Process() { stop(); }
  Aria2Process(const Aria2Process&) = delete;
  Aria2Process& operator=(const Aria2Process&) = delete;

  // True once the engine has been seen listening, since the constructor stops a child that never
  // got that far.
  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] std::uint16_t rpc_port() const { return rpc_port_; }

 private:
  bool start(const std::filesystem::path& root) {
    // BitTorrent gets its own free port, so the run does not depend on the engine's default ports
    // being unused.
    const std::uint16_t bt_port = free_loopback_port();
    // No configuration file is read, and DHT, local peer discovery and peer exchange are off so
    // that torrents do not search for peers. --stop-with-process makes the engine quit when the
    // test process goes away, even if the destructor never runs.
    std::vector<std::string> args = {
        "aria2c",
        "--no-conf=true",
        "--quiet=true",
        "--enable-rpc=true",
        "--rpc-listen-all=false",
        "--rpc-listen-port=" + std::to_string(rpc_port_),
        "--rpc-secret=" + std::string(kSecret),
        "--dir=" + (root / "downloads").string(),
        "--enable-dht=false",
        "--enable-dht6=false",
        "--dht-file-path=" + (root / "home" / "dht.dat").string(),
        "--bt-enable-lpd=false",
        "--enable-peer-exchange=false",
        "--listen-port=" + std::to_string(bt_port),
        "--disable-ipv6=true",
        "--async-dns=false",
        "--max-tries=1",
        "--retry-wait=0",
        "--file-allocation=none",
        "--follow-torrent=false",
        "--stop-with-process=" + std::to_string(getpid()),
    };
    // argv points into the strings of args, so args must not grow or change between here and the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      // The inherited HOME is dropped rather than followed by a second one, as a duplicate would
      // leave it open which of them the child sees.
      if (std::string_view(*e).starts_with("HOME=")) continue;
      env_text.emplace_back(*e);
    }
    env_text.push_back("HOME=" + (root / "home").string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // Reports failure through its return value, not errno. pid_ is set only on success, so it
    // never holds the id of a child that does not exist.
    if (posix_spawnp(&pid, "aria2c", nullptr, nullptr, argv.data(), envp.data()) != 0) {
      return false;
    }
    pid_ = pid;
    return true;
  }

  // Polls up to 200 times, 25 ms apart, so it gives up after about five seconds.
  bool wait_until_listening() {
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      // With WNOHANG this returns 0 while the child runs. Once it returns the pid, the child has
      // been reaped and the number may be reused, so pid_ must be cleared at once.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // exited: the port was taken, or an option was refused
        return false;
      }
      if (port_accepts(rpc_port_)) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // Asks politely first and allows about two seconds (100 polls of 20 ms), then kills. Each path
  // that signals a child also reaps it and leaves pid_ at -1, so calling this again does nothing.
  void stop() {
    // More than a shortcut: kill() with -1 would signal every process the user may signal, and
    // with 0 the test's own process group.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGKILL);
    // May block, because SIGKILL cannot be caught or ignored.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Positive only while there is a child that has not been reaped; -1 otherwise.
  pid_t pid_ = -1;
  std::uint16_t rpc_port_ = 0;
};

// ---- a minimal JSON-RPC client ----------------------------------------------------------

// POSTs one JSON-RPC body and gives the reply body; every step is bounded by kCallTimeout.
std::string post_rpc(std::uint16_t port, const std::string& body) {
  // Beast's stream timeouts apply only to asynchronous operations, so the exchange is a chain of
  // handlers that io.run() drives on the calling thread. The handlers capture locals by reference,
  // which holds because run() returns before those locals go away.
  asio::io_context io;
  beast::tcp_stream stream(io);
  // 11 is Beast's notation for HTTP/1.1.
  http::request<http::string_body> request(http::verb::post, "/jsonrpc", 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::content_type, "application/json");
  request.body() = body;
  // Sets Content-Length from the body, so it has to follow the assignment above.
  request.prepare_payload();
  http::response<http::string_body> response;
  beast::flat_buffer buffer;
  // Stays clear unless a step fails; a failed step starts no further one, which lets run() return.
  beast::error_code failure;

  // Set once and not renewed, so connecting, writing and reading share a single deadline.
  stream.expires_after(kCallTimeout);
  stream.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](beast::error_code ec) {
        if (ec) {
          failure = ec;
          return;
        }
        http::async_write(stream, request, [&](beast::error_code ec2, std::size_t) {
          if (ec2) {
            failure = ec2;
            return;
          }
          http::async_read(stream, buffer, response,
                           [&](beast::error_code ec3, std::size_t) { failure = ec3; });
        });
      });
  io.run();
  // The HTTP status is not looked at: whatever its status, the body goes back, so that
  // Engine::result can report a JSON-RPC error in full.
  if (failure) throw std::runtime_error("rpc: " + failure.message());
  return response.body();
}

class Engine {
 public:
  explicit Engine(std::uint16_t port) : port_(port) {}

  // One aria2 call; the secret goes first, as the engine expects.
  std::string call(const std::string& method, json params = json::array()) {
    // params has to be a JSON array, because nlohmann's insert at a position throws for other
    // types. {gid} at a call site becomes [gid].
    params.insert(params.begin(), "token:" + std::string(kSecret));
    return post_rpc(port_, json{{"jsonrpc", "2.0"},
                                {"id", std::to_string(++id_)},
                                {"method", method},
                                {"params", std::move(params)}}
                               .dump());
  }

  // system.multicall, the token inside each call.
  std::string multicall(const std::vector<std::pair<std::string, json>>& calls) {
    json list = json::array();
    // Bound by value, so the token goes into a copy and the caller's list stays unchanged.
    for (auto [method, params] : calls) {
      params.insert(params.begin(), "token:" + std::string(kSecret));
      list.push_back({{"methodName", method}, {"params", std::move(params)}});
    }
    // The list of calls is itself the single parameter, hence the extra array around it: [[call,
    // call, call]].
    return post_rpc(port_, json{{"jsonrpc", "2.0"},
                                {"id", std::to_string(++id_)},
                                {"method", "system.multicall"},
                                {"params", json::array({std::move(list)})}}
                               .dump());
  }

  // Calls and decodes the result as T; fails the test on any decoding error.
  template <class T>
  T result(const std::string& method, json params = json::array()) {
    // The body is kept so that a failure message can quote what the engine sent.
    const std::string body = call(method, std::move(params));
    auto reply = kestrune::record_io::read_text<Reply<T>>(body);
    if (!reply) {
      ADD_FAILURE() << method << " did not decode: " << reply.error().display() << "\n" << body;
      // ADD_FAILURE does not stop the test, so callers go on with an empty T; the test checks
      // HasFailure() before building on such values.
      return T{};
    }
    if (reply->error || !reply->result) {
      ADD_FAILURE() << method << " answered no result: " << body;
      return T{};
    }
    return std::move(*reply->result);
  }

 private:
  std::uint16_t port_;
  int id_ = 0;
};

// ---- notifications over the WebSocket ----------------------------------------------------

class NotificationListener {
 public:
  // The handlers run on thread_, one after the other: connect, handshake, then the endless read.
  // The test's thread sees only what they leave under mutex_.
  explicit NotificationListener(std::uint16_t port) : ws_(io_) {
    auto& socket = beast::get_lowest_layer(ws_);
    socket.expires_after(kCallTimeout);
    socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                         [this, port](beast::error_code ec) {
                           if (ec) return finish(ec);
                           ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/jsonrpc",
                                               [this](beast::error_code ec2) {
                                                 if (ec2) return finish(ec2);
                                                 // Lifts the deadline set for connecting; otherwise
                                                 // it would also end the read that waits for the next
                                                 // notification.
                                                 beast::get_lowest_layer(ws_).expires_never();
                                                 {
                                                   std::lock_guard lock(mutex_);
                                                   ready_ = true;
                                                 }
                                                 changed_.notify_all();
                                                 read_next();
                                               });
                         });
    // Started last, because run() returns immediately when no work is queued, and the handlers
    // need all members constructed.
    thread_ = std::thread([this] { io_.run(); });
  }

  ~NotificationListener() {
    // ws_ belongs to the listener's thread, so the close is posted there. It makes the pending
    // read fail, finish() starts no new one, run() runs out of work and the join can return.
    asio::post(io_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
    thread_.join();
  }

  NotificationListener(const NotificationListener&) = delete;
  NotificationListener& operator=(const NotificationListener&) = delete;

  bool wait_ready() {
    std::unique_lock lock(mutex_);
    // done_ also ends the wait, so a refused connection gives false right away instead of after
    // the full limit.
    return changed_.wait_for(lock, kWaitLimit, [this] { return ready_ || done_; }) && ready_;
  }

  // Waits until a frame for `method` names `gid`.
  bool wait_for(std::string_view method, std::string_view gid) {
    std::unique_lock lock(mutex_);
    // Searches everything received so far, so a notification that arrived before the call counts
    // too.
    return changed_.wait_for(lock, kWaitLimit, [&] {
      for (const auto& n : notifications_) {
        if (n.method != method) continue;
        for (const auto& g : n.params) {
          if (g.gid == gid) return true;
        }
      }
      return false;
    });
  }

  std::vector<std::string> undecodable() {
    std::lock_guard lock(mutex_);
    // Returns a copy, which the caller can use without the lock while frames keep arriving.
    return undecodable_;
  }

 private:
  // Each completion starts the next read, so only one is pending at a time, as Beast requires.
  void read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return finish(ec);
      // The frame is copied out before the buffer is emptied. Beast appends to the buffer, so
      // without consume() the next frame would be joined to this one.
      const std::string frame = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      {
        std::lock_guard lock(mutex_);
        if (auto n = kestrune::record_io::read_text<Notification>(frame)) {
          notifications_.push_back(std::move(*n));
        } else {
          // Kept with its error and raw text, because the final check of the test reports it from
          // there.
          undecodable_.push_back(n.error().display() + ": " + frame);
        }
      }
      changed_.notify_all();
      read_next();
    });
  }

  // Failed connects, dropped connections and the destructor's close all end here, so the error
  // code itself is not kept.
  void finish(beast::error_code) {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }

  // Declared before ws_, which is built on it and must be destroyed first.
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // From here down, the members are written by the listener's thread and read by the test's,
  // always under mutex_.
  bool ready_ = false;
  bool done_ = false;
  std::vector<Notification> notifications_;
  std::vector<std::string> undecodable_;
};

// ---- the contract ---------------------------------------------------------------------

class EngineContract : public testing::SandboxTest {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!aria2c_installed()) GTEST_SKIP() << "aria2c is not installed";
  }

  // Polls tellStatus until the task reaches `status` (bounded).
  Aria2Task wait_status(Engine& engine, const std::string& gid, std::string_view status) {
    Aria2Task task;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      task = engine.result<Aria2Task>("aria2.tellStatus", {gid});
      // Leaves on an earlier failure too: result() then gives an empty task, and polling on would
      // only repeat the failure until the deadline.
      if (task.status == status || ::testing::Test::HasFailure()) return task;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << gid << " never reached " << status << " (is " << task.status << ")";
    return task;
  }
};

// The pointer leads into the given vector and is valid only as long as that is unchanged; null
// means no such task.
const Aria2Task* find_task(const std::vector<Aria2Task>& tasks, const std::string& gid) {
  for (const auto& t : tasks) {
    if (t.gid == gid) return &t;
  }
  return nullptr;
}

TEST_F(EngineContract, RepliesAndNotificationsDecodeIntoTheRecords) {
  // Declared first so that it is destroyed last: the listener closes, then the engine stops, and
  // only then does the server go away.
  testing::HttpServer server;
  std::string payload;
  for (int i = 0; i < 65536; ++i) payload.push_back(static_cast<char>('a' + i % 26));
  server.serve_bytes("/ok.bin", payload);
  server.serve_status("/missing.bin", 404);

  Aria2Process aria2(tmp_.path());
  ASSERT_TRUE(aria2.running()) << "aria2c did not start";
  Engine engine(aria2.rpc_port());
  // Connected before any download is added, since the engine notifies only clients that are
  // connected at the time and the start event would be missed.
  NotificationListener listener(aria2.rpc_port());
  ASSERT_TRUE(listener.wait_ready()) << "WebSocket handshake failed";

  // Two HTTP downloads: one completes, one meets a 404.
  const auto ok_gid = engine.result<std::string>("aria2.addUri", {{server.url("/ok.bin")}});
  // The inner braces make the array of URIs that addUri takes as its first argument.
  const auto missing_gid =
      engine.result<std::string>("aria2.addUri", {{server.url("/missing.bin")}});
  // Two paused torrents (one with a negative creation date, which aria2c passes on) and a
  // paused magnet.
  const std::string announce = server.url("/announce");
  // nlohmann turns a list of pairs that start with strings into an object, so the last argument
  // arrives as {"pause":"true"}.
  const auto torrent_gid = engine.result<std::string>(
      "aria2.addTorrent", {base64(single_file_torrent("dated.bin", 1700000000, announce)),
                           json::array(),
                           {{"pause", "true"}}});
  const auto negative_gid = engine.result<std::string>(
      "aria2.addTorrent", {base64(single_file_torrent("negative.bin", -5, announce)),
                           json::array(),
                           {{"pause", "true"}}});
  const auto magnet_gid = engine.result<std::string>(
      "aria2.addUri",
      {{"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=magnet.bin"},
       {{"pause", "true"}}});
  // Stops here if an add failed, because the later calls would use empty identifiers.
  ASSERT_FALSE(HasFailure());

  // tellStatus, from text.
  const Aria2Task done = wait_status(engine, ok_gid, "complete");
  // The engine sends numbers as strings, and the records keep them so.
  EXPECT_EQ(done.total_length, "65536");
  EXPECT_EQ(done.completed_length, "65536");
  ASSERT_EQ(done.files.size(), 1u);
  EXPECT_TRUE(done.files[0].path.ends_with("ok.bin"));
  EXPECT_EQ(done.files[0].selected, "true");
  ASSERT_FALSE(done.files[0].uris.empty());
  EXPECT_EQ(done.files[0].uris[0].uri, server.url("/ok.bin"));
  EXPECT_FALSE(done.bittorrent.has_value());

  const Aria2Task failed = wait_status(engine, missing_gid, "error");
  EXPECT_EQ(failed.error_code, "3");  // aria2: resource not found
  EXPECT_TRUE(failed.error_message.has_value());

  const Aria2Task dated = engine.result<Aria2Task>("aria2.tellStatus", {torrent_gid});
  EXPECT_EQ(dated.status, "paused");
  ASSERT_TRUE(dated.bittorrent.has_value());
  EXPECT_EQ(dated.bittorrent->creation_date, 1700000000u);
  ASSERT_TRUE(dated.bittorrent->info.has_value());
  EXPECT_EQ(dated.bittorrent->info->name, "dated.bin");
  EXPECT_EQ(dated.bittorrent->mode, "single");
  EXPECT_EQ(dated.bittorrent->comment, "made by the contract test");
  ASSERT_TRUE(dated.bittorrent->announce_list.has_value());
  EXPECT_EQ(dated.bittorrent->announce_list->at(0).at(0), announce);
  EXPECT_EQ(dated.num_pieces, "3");
  EXPECT_EQ(dated.piece_length, "16384");

  // Shows in the raw reply that the engine does send -5, so the absent date below comes from
  // reading the record and not from the engine leaving it out.
  const std::string negative_text = engine.call("aria2.tellStatus", {negative_gid});
  EXPECT_NE(negative_text.find("\"creationDate\":-5"), std::string::npos) << negative_text;
  const Aria2Task negative = engine.result<Aria2Task>("aria2.tellStatus", {negative_gid});
  ASSERT_TRUE(negative.bittorrent.has_value());
  // A negative date reads as absent, and the rest of the task still decodes.
  EXPECT_FALSE(negative.bittorrent->creation_date.has_value());

  const Aria2Task magnet = engine.result<Aria2Task>("aria2.tellStatus", {magnet_gid});
  EXPECT_EQ(magnet.status, "paused");
  EXPECT_EQ(magnet.info_hash, "0123456789abcdef0123456789abcdef01234567");

  // The three lists, from text.
  const auto active = engine.result<std::vector<Aria2Task>>("aria2.tellActive");
  const auto waiting = engine.result<std::vector<Aria2Task>>("aria2.tellWaiting", {0, 100});
  const auto stopped = engine.result<std::vector<Aria2Task>>("aria2.tellStopped", {0, 100});
  EXPECT_TRUE(active.empty());
  // The two torrents and the magnet are all paused, and paused tasks are listed as waiting.
  EXPECT_EQ(waiting.size(), 3u);
  EXPECT_NE(find_task(waiting, negative_gid), nullptr);
  EXPECT_NE(find_task(stopped, ok_gid), nullptr);
  EXPECT_NE(find_task(stopped, missing_gid), nullptr);

  // The same lists in one batched call, read from parsed values, give the same views.
  const std::string batch = engine.multicall({{"aria2.tellActive", json::array()},
                                              {"aria2.tellWaiting", {0, 100}},
                                              {"aria2.tellStopped", {0, 100}}});
  // The result stays raw JSON here so that its elements can go through the value path one at a
  // time.
  auto batched = kestrune::record_io::read_text<Reply<json>>(batch);
  ASSERT_TRUE(batched.has_value()) << batched.error().display();
  ASSERT_TRUE(batched->result.has_value() && batched->result->is_array());
  ASSERT_EQ(batched->result->size(), 3u);
  // Has to keep the order of the calls in the batch, as both are indexed by call.
  const std::vector<const std::vector<Aria2Task>*> by_text = {&active, &waiting, &stopped};
  for (std::size_t call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    json& per_call = (*batched->result)[call];
    // A call that succeeds comes back wrapped in an array of one; a failed one would be an error
    // object.
    ASSERT_TRUE(per_call.is_array() && per_call.size() == 1u) << per_call.dump();
    std::vector<Aria2Task> tasks;
    for (json& element : per_call[0]) {
      auto task = aria2_task_from_value(std::move(element));
      ASSERT_TRUE(task.has_value()) << task.error().display();
      tasks.push_back(std::move(*task));
    }
    std::string from_values;
    std::string from_text;
    // Comparing the written JSON covers every field the writer puts out. Both sides can match
    // because by now nothing is downloading, so the tasks stay the same between requests.
    write_aria2_task_list_json(from_values, tasks);
    write_aria2_task_list_json(from_text, *by_text[call]);
    EXPECT_EQ(from_values, from_text);
  }

  // getFiles and getGlobalStat.
  const auto files = engine.result<std::vector<Aria2File>>("aria2.getFiles", {torrent_gid});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].index, "1");
  EXPECT_EQ(files[0].length, "40000");
  EXPECT_TRUE(files[0].path.ends_with("dated.bin"));

  const auto stat = engine.result<Aria2GlobalStat>("aria2.getGlobalStat");
  EXPECT_EQ(stat.num_active, "0");
  EXPECT_EQ(stat.num_waiting, "3");
  // One task completed and one failed; both count as stopped.
  EXPECT_EQ(stat.num_stopped, "2");
  std::string stat_text;
  write_aria2_global_stat_json(stat_text, stat);
  EXPECT_TRUE(stat_text.starts_with(R"({"downloadSpeed":")")) << stat_text;

  // Notifications name the tasks they are about.
  EXPECT_TRUE(listener.wait_for("aria2.onDownloadStart", ok_gid));
  EXPECT_TRUE(listener.wait_for("aria2.onDownloadComplete", ok_gid));
  EXPECT_TRUE(listener.wait_for("aria2.onDownloadError", missing_gid));
  // Comes after the lists and counts, which resuming the magnet would change. It was added paused,
  // so it is resumed first to give the pause something to report.
  engine.result<std::string>("aria2.unpause", {magnet_gid});
  engine.result<std::string>("aria2.pause", {magnet_gid});
  EXPECT_TRUE(listener.wait_for("aria2.onDownloadPause", magnet_gid));
  // Checked last, so that it covers the frames received during the whole test.
  EXPECT_TRUE(listener.undecodable().empty()) << listener.undecodable().front();
}

}  // namespace
}  // namespace kestrune::aria2::contract_test
