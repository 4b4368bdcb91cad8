#include "aria2/rpc.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <mutex>

#include "app/log.h"
#include "app/runtime.h"
#include "app/sync.h"

namespace kestrune::aria2 {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using njson = nlohmann::json;

namespace {

constexpr std::array<std::string_view, 8> kQuietMethods{
    "aria2.getPeers",   "aria2.getFiles",    "aria2.getVersion",  "aria2.tellActive",
    "aria2.tellStatus", "aria2.tellWaiting", "aria2.tellStopped", "aria2.getGlobalStat",
};

constexpr std::array<std::string_view, 3> kTorrentInspectionKinds{"invalidBase64", "invalidTorrent",
                                                                  "torrentTooLarge"};

// ---------------------------------------------------------------------------
// Keep-alive connections

// An exchange runs in its caller's coroutine: no hop to a strand of the
// connection and back. The I/O objects are typed with the plain executor of
// the run time, so Asio's operations never copy a type-erased executor.
using IoExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, IoExecutor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, IoExecutor>;
using Clock = std::chrono::steady_clock;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// A plain socket and one deadline per connection. The deadline is re-armed
// lazily: an exchange only moves `due`, and the timer, once it fires, waits
// again for the `due` of the exchange then under way. So a run of quick
// exchanges sets the timer once per time-out period instead of once per
// exchange (each setting is a system call).
struct Connection {
  explicit Connection(asio::io_context& io)
      : socket(io.get_executor()), deadline(io.get_executor()), context(&io) {}
  Socket socket;
  Timer deadline;
  beast::flat_buffer buffer;
  std::string head;  // the request head, reused
  std::string body;  // the request body, reused
  std::uint16_t port = 0;
  asio::io_context* context = nullptr;
  Clock::time_point idle_since;

  // Shared with the deadline's handler, which may run on another thread of
  // the run time while the exchange's own operations are pending. The handler
  // touches no Asio object but the timer it owns: it ends a late exchange by
  // shutting the descriptor down, which fails whatever is pending on it.
  std::mutex mutex;
  int fd = -1;
  bool busy = false;       // an exchange is under way
  bool timed_out = false;  // the exchange under way ran past `due`
  // A wait on `deadline` is outstanding; whoever sets this owns the timer.
  bool deadline_waiting = false;
  Clock::time_point due;
};

// The io_context behind the caller's executor (the run time's), or nullptr.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  using Untracked = asio::io_context::basic_executor_type<std::allocator<void>, 0>;
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  using Strand = asio::strand<Untracked>;
  if (const auto* e = executor.target<Untracked>()) return &e->context();
  if (const auto* e = executor.target<Tracked>()) return &e->context();
  if (const auto* s = executor.target<Strand>()) return &s->get_inner_executor().context();
  return nullptr;
}

// True when the peer has closed (or sent something unasked) while the
// connection sat idle; such a connection must not carry a request.
bool idle_connection_spoiled(Connection& connection) {
  char byte = 0;
  const ssize_t n = ::recv(connection.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  return true;  // 0: orderly close; >0: bytes nobody asked for
}

class ConnectionPool {
 public:
  std::shared_ptr<Connection> take(std::uint16_t port, asio::io_context* context) {
    std::vector<std::shared_ptr<Connection>> discarded;  // closed outside the lock
    std::shared_ptr<Connection> found;
    const auto now = Clock::now();
    {
      std::lock_guard lk(mutex_);
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - (*it)->idle_since >= kRpcIdleKeepAlive) {
          discarded.push_back(std::move(*it));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      // Newest first: the most recently used connection is the likeliest alive.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->port != port || (*it)->context != context) continue;
        found = std::move(*it);
        idle_.erase(std::next(it).base());
        break;
      }
    }
    // The client never sends a call twice, so a connection the engine closed
    // while it sat idle must be found out before it carries one. The engine
    // announces every close but its idle one ("Connection: close"), and that
    // comes far later than kRpcIdleCheckAfter: a connection back in the pool
    // for less is not asked (a system call saved in a run of calls).
    if (found && now - found->idle_since >= kRpcIdleCheckAfter && idle_connection_spoiled(*found)) {
      discarded.push_back(std::move(found));
    }
    return found;
  }

  void give(std::shared_ptr<Connection> connection) {
    std::shared_ptr<Connection> evicted;
    std::lock_guard lk(mutex_);
    if (idle_.size() >= kRpcMaxIdleConnections) {
      evicted = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
    idle_.push_back(std::move(connection));
  }

  void clear() {
    std::vector<std::shared_ptr<Connection>> all;
    std::lock_guard lk(mutex_);
    all.swap(idle_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> idle_;
};

// ---------------------------------------------------------------------------
// Error texts of the HTTP exchange

std::string endpoint_url(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/jsonrpc", port);
}

std::string transport_reason(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "operation timed out";
  return ec.message();
}

AppError send_error(std::uint16_t port, const beast::error_code& ec) {
  return AppError::aria2(fmt::format("error sending request for url ({}): {}", endpoint_url(port),
                                     transport_reason(ec)));
}

AppError body_error(std::uint16_t port, const beast::error_code& ec) {
  return AppError::aria2(fmt::format("error decoding response body for url ({}): {}",
                                     endpoint_url(port), transport_reason(ec)));
}

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_text(unsigned status) {
  const auto known = http::int_to_status(status);
  const std::string_view reason = known == http::status::unknown
                                      ? std::string_view("<unknown status code>")
                                      : std::string_view(http::obsolete_reason(known));
  return fmt::format("{:03} {}", status, reason);
}

AppError status_error(std::uint16_t port, unsigned status) {
  return AppError::aria2(fmt::format("HTTP status {} error ({}) for url ({})",
                                     status < 500 ? "client" : "server", status_text(status),
                                     endpoint_url(port)));
}

// The head Beast would write for a POST of `length` bytes of JSON to /jsonrpc.
void write_request_head(std::string& out, std::uint16_t port, std::size_t length) {
  out.clear();
  fmt::format_to(std::back_inserter(out),
                 "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                 "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                 port, length);
}

// True when `text` goes into a JSON string as it is.
bool plain_json_text(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Writes the envelope into `out`, reusing its storage. Member order is fixed
// (jsonrpc, id, method, params), so it is written by hand. Throws what the
// JSON writer throws for text that is not UTF-8.
void write_request_body(std::string& out, std::uint64_t id, const std::string& method,
                        const njson& params) {
  out.clear();
  out += R"({"jsonrpc":"2.0","id":")";
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), id).ptr;
  out.append(digits.data(), end);
  out += R"(","method":)";
  if (plain_json_text(method)) {
    out += '"';
    out += method;
    out += '"';
  } else {
    out += njson(method).dump();
  }
  out += R"(,"params":)";
  out += params.dump();
  out += '}';
}

}  // namespace

// ---------------------------------------------------------------------------
// RpcClient

namespace {

// The room of a large reply body, kept for the next one: the task list's
// snapshot runs to megabytes and comes every second while a task runs, and
// fresh room is zero-filled page by page by the system on every first touch.
// Kept no longer than an idle connection, and only for replies this large.
constexpr std::size_t kSpareBodyFrom = 256 * 1024;
constexpr std::size_t kSpareBodyMax = 64 * 1024 * 1024;

class SpareBody {
 public:
  // The kept room if it was recycled recently; nothing otherwise.
  std::string take() {
    std::string out;
    std::lock_guard lk(mutex_);
    if (Clock::now() - since_ < kRpcIdleKeepAlive) out = std::move(body_);
    body_ = std::string();
    return out;
  }
  // Keeps the larger room of the two; the other is freed outside the lock.
  void give(std::string&& body) {
    if (body.capacity() < kSpareBodyFrom || body.capacity() > kSpareBodyMax) return;
    body.clear();
    std::lock_guard lk(mutex_);
    if (body.capacity() > body_.capacity() || Clock::now() - since_ >= kRpcIdleKeepAlive) {
      body_.swap(body);
    }
    since_ = Clock::now();
  }
  // Frees room nobody asked for again within the keep-alive period.
  void drop_stale() {
    std::string stale;
    std::lock_guard lk(mutex_);
    if (body_.capacity() > 0 && Clock::now() - since_ >= kRpcIdleKeepAlive) stale.swap(body_);
  }

 private:
  std::mutex mutex_;
  std::string body_;
  Clock::time_point since_;
};

}  // namespace

struct RpcClient::Impl {
  Impl(std::uint16_t port, std::string secret, RpcClientOptions opts)
      : settings{port, std::move(secret)}, options(opts), attached(!opts.start_detached) {}

  AsyncRwLock settings_lock;
  RpcSettings settings;  // guarded by settings_lock
  std::atomic<std::uint64_t> next_id{1};
  const RpcClientOptions options;
  std::atomic<bool> attached;
  ConnectionPool pool;
  SpareBody spare_body;

  // Steps 4-8 on a kept connection or a new one; sets `started` on `exchange`.
  awaitable<void> send(std::uint16_t port, const std::string& method, const njson& params,
                       RpcExchange& exchange);
};

RpcClient::RpcClient(std::uint16_t port, std::string secret, RpcClientOptions options)
    : impl_(std::make_unique<Impl>(port, std::move(secret), options)) {}

RpcClient::~RpcClient() = default;

std::unique_ptr<RpcClient> rpc_client_new(std::uint16_t port, std::string secret) {
  // Nothing goes to the default port before the first engine start points it at ours.
  RpcClientOptions options;
  options.start_detached = true;
  return std::make_unique<RpcClient>(port, std::move(secret), options);
}

awaitable<RpcSettings> current_rpc_client(RpcClient& client) {
  auto& impl = *client.impl_;
  auto guard = co_await impl.settings_lock.read();
  RpcSettings copy = impl.settings;
  co_return copy;
}

awaitable<void> update_rpc_client(RpcClient& client, std::uint16_t port, std::string secret) {
  auto& impl = *client.impl_;
  auto guard = co_await impl.settings_lock.write();
  impl.settings.port = port;
  impl.settings.secret = std::move(secret);
  impl.attached.store(true, std::memory_order_release);
  // A new engine: idle connections to the old one are of no further use.
  impl.pool.clear();
}

void detach_rpc_client(RpcClient& client) {
  auto& impl = *client.impl_;
  impl.attached.store(false, std::memory_order_release);
  impl.pool.clear();
}

std::uint64_t peek_next_rpc_id(RpcClient& client) {
  return client.impl_->next_id.load(std::memory_order_relaxed);
}

void RpcClient::recycle_body(std::string&& body) {
  impl_->spare_body.give(std::move(body));
}

void add_rpc_token_param(std::string_view method, njson& params, std::string_view secret) {
  if (secret.empty()) return;
  njson token = "token:" + std::string(secret);
  if (method == "system.multicall") {
    if (!params.is_array() || params.empty() || !params[0].is_array()) return;
    for (njson& call : params[0]) {
      if (!call.is_object()) continue;
      auto it = call.find("params");
      if (it == call.end() || !it->is_array()) continue;
      it->insert(it->begin(), token);
    }
    return;
  }
  params.insert(params.begin(), std::move(token));
}

bool is_quiet_rpc_method(std::string_view method) {
  for (auto quiet : kQuietMethods) {
    if (quiet == method) return true;
  }
  return false;
}

AppError rpc_missing_result_error() {
  return AppError::aria2("Missing JSON-RPC result");
}

// ---------------------------------------------------------------------------
// Decoding

const record_io::RecordDesc& json_record(const JsonRpcError*) {
  // `data` may be missing from the object form; the array form holds all three.
  static const record_io::RecordDesc desc{
      "JsonRpcError",
      {record_io::field<&JsonRpcError::code>("code"),
       record_io::field<&JsonRpcError::message>("message"),
       record_io::field<&JsonRpcError::data>("data",
                                             {.presence = record_io::Presence::ObjectOptional})}};
  return desc;
}

record_io::ReadResult<JsonRpcError> json_rpc_error_decode(njson&& value) {
  return record_io::read_value<JsonRpcError>(std::move(value));
}

AppError json_rpc_error_to_app_error(JsonRpcError error) {
  if (error.data && error.data->is_object()) {
    auto it = error.data->find("kind");
    if (it != error.data->end() && it->is_string()) {
      const auto& kind = it->get_ref<const std::string&>();
      for (auto known : kTorrentInspectionKinds) {
        if (kind == known) return AppError::torrent_inspection(kind, std::move(error.message));
      }
    }
  }
  return AppError::rpc(error.code, std::move(error.message), std::move(error.data));
}

// ---------------------------------------------------------------------------
// The exchange

namespace {

// The reply's status, framing and body; the header fields themselves are not
// kept (the framing and keep-alive are the parser's own).
class ReplyParser final : public http::basic_parser<false> {
 public:
  ReplyParser(std::string& body, SpareBody& spare) : body_(body), spare_(spare) {
    body_.clear();
    body_limit(kRpcBodyLimitBytes);
    eager(true);
  }
  [[nodiscard]] unsigned status() const { return status_; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
    status_ = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field, beast::string_view, beast::string_view,
                     beast::error_code&) override {}
  void on_header_impl(beast::error_code&) override {}
  // The length was checked against the body limit before this is called.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (!length) return;
    const auto size = static_cast<std::size_t>(*length);
    if (size >= kSpareBodyFrom && body_.capacity() < size) {
      std::string kept = spare_.take();
      if (kept.capacity() > body_.capacity()) body_.swap(kept);
    }
    body_.reserve(size);
  }
  std::size_t on_body_impl(beast::string_view part, beast::error_code&) override {
    body_.append(part.data(), part.size());
    return part.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view part,
                                 beast::error_code&) override {
    body_.append(part.data(), part.size());
    return part.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  std::string& body_;
  SpareBody& spare_;
  unsigned status_ = 0;
};

void on_deadline(const std::weak_ptr<Connection>& weak, const beast::error_code& ec);

void wait_for_deadline(const std::shared_ptr<Connection>& connection, Clock::time_point at) {
  connection->deadline.expires_at(at);
  connection->deadline.async_wait([weak = std::weak_ptr<Connection>(connection)](
                                      const beast::error_code& ec) { on_deadline(weak, ec); });
}

// The timer fired: ends the exchange under way if it is late, waits on for
// its `due` if not, and lets the timer rest while the connection is idle.
void on_deadline(const std::weak_ptr<Connection>& weak, const beast::error_code& ec) {
  if (ec) return;  // the connection is gone
  const std::shared_ptr<Connection> connection = weak.lock();
  if (!connection) return;
  Clock::time_point next;
  {
    std::lock_guard lk(connection->mutex);
    if (!connection->busy) {
      connection->deadline_waiting = false;
      return;
    }
    if (Clock::now() >= connection->due) {
      connection->deadline_waiting = false;
      connection->timed_out = true;
      // Not a close: the exchange owns the socket. A shut-down descriptor
      // fails the pending connect, write or read at once.
      if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
      return;
    }
    next = connection->due;
  }
  wait_for_deadline(connection, next);
}

// Marks the exchange under way for the deadline, from start to end.
class ExchangeDeadline {
 public:
  ExchangeDeadline(const std::shared_ptr<Connection>& connection, Clock::time_point due)
      : connection_(*connection) {
    bool arm = false;
    {
      std::lock_guard lk(connection_.mutex);
      connection_.busy = true;
      connection_.timed_out = false;
      // Deadlines only move forward (one time-out per client), so a wait
      // already outstanding ends no later than `due` and re-arms itself then.
      connection_.due = due;
      arm = !connection_.deadline_waiting;
      connection_.deadline_waiting = true;
    }
    if (arm) wait_for_deadline(connection, due);
  }
  ~ExchangeDeadline() {
    std::lock_guard lk(connection_.mutex);
    connection_.busy = false;
  }
  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

  [[nodiscard]] bool timed_out() const {
    std::lock_guard lk(connection_.mutex);
    return connection_.timed_out;
  }
  // An operation the deadline cut short reads as a time-out.
  [[nodiscard]] beast::error_code error(const beast::error_code& ec) const {
    if (ec && timed_out()) return beast::error::timeout;
    return ec;
  }

 private:
  Connection& connection_;
};

// The last `rest` bytes of a body, read from the socket into the end of
// `body` without passing through the connection's buffer or being zero-filled
// first. The connection ending before them is a partial message, as for Beast.
awaitable<beast::error_code> read_body_rest(Connection& connection, std::string& body,
                                            std::size_t rest) {
  const std::size_t start = body.size();
  body.resize_and_overwrite(start + rest, [](char*, std::size_t n) { return n; });
  std::size_t filled = 0;
  while (filled < rest) {
    auto [ec, n] = co_await connection.socket.async_read_some(
        asio::buffer(body.data() + start + filled, rest - filled), kUse);
    filled += n;
    if (ec) {
      body.resize(start + filled);
      co_return ec == asio::error::eof ? beast::error_code(http::error::partial_message) : ec;
    }
  }
  // Bytes past the announced body break the framing: they go to the
  // connection's buffer, as when they come with the body, so the connection
  // is not kept and the next call does not read them as its reply.
  beast::error_code probe;
  if (const std::size_t extra = connection.socket.available(probe); !probe && extra > 0) {
    const std::size_t got = connection.socket.read_some(connection.buffer.prepare(extra), probe);
    connection.buffer.commit(got);
  }
  co_return beast::error_code{};
}

// Reads one reply into `parser`, as Beast's read of a whole message would,
// with the same errors: "end of stream" when the connection ends before the
// first byte, "partial message" when it ends inside the reply.
awaitable<beast::error_code> read_reply(Connection& connection, ReplyParser& parser,
                                        std::string& body) {
  constexpr std::size_t kReadSize = 64 * 1024;
  beast::flat_buffer& buffer = connection.buffer;
  for (;;) {
    while (buffer.size() > 0 && !parser.is_done()) {
      beast::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) co_return ec;
      if (used == 0) break;
    }
    if (parser.is_done()) co_return beast::error_code{};
    // A body of known length, past what was buffered: read straight into its
    // place. The parser has checked the length against the limit and took
    // everything buffered, so the bytes still to come are all body.
    if (parser.is_header_done() && !parser.chunked() && buffer.size() == 0) {
      if (const auto rest = parser.content_length_remaining(); rest && *rest >= kReadSize) {
        co_return co_await read_body_rest(connection, body, static_cast<std::size_t>(*rest));
      }
    }
    auto [ec, n] = co_await connection.socket.async_read_some(
        buffer.prepare(beast::read_size(buffer, kReadSize)), kUse);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      beast::error_code eof;
      parser.put_eof(eof);
      co_return eof;
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// Writes head and body: straight from the caller when the socket takes it all
// at once (a request is small), the rest through the run time otherwise.
awaitable<beast::error_code> write_request(Connection& connection) {
  std::array<asio::const_buffer, 2> request{asio::buffer(connection.head),
                                            asio::buffer(connection.body)};
  beast::error_code ec;
  std::size_t sent = connection.socket.write_some(request, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (ec) co_return ec;
  if (sent == connection.head.size() + connection.body.size()) co_return ec;
  if (sent < connection.head.size()) {
    request[0] += sent;
  } else {
    request[0] = asio::const_buffer();
    request[1] += sent - connection.head.size();
  }
  auto [written, n] = co_await asio::async_write(connection.socket, request, kUse);
  co_return written;
}

// One request and its reply on `connection`, whose head and body are written.
// True when the connection may carry another request.
awaitable<bool> transfer(std::shared_ptr<Connection> shared, bool reused, Clock::time_point due,
                         RpcExchange& exchange, SpareBody& spare) {
  Connection& connection = *shared;
  const std::uint16_t port = connection.port;
  Socket& socket = connection.socket;
  const ExchangeDeadline deadline(shared, due);

  if (!reused) {
    beast::error_code ec;
    socket.open(tcp::v4(), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
      exchange.transport_error = send_error(port, ec);
      co_return false;
    }
    {
      std::lock_guard lk(connection.mutex);
      connection.fd = socket.native_handle();
    }
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    auto [connected] = co_await socket.async_connect(endpoint, kUse);
    if (connected) {
      exchange.transport_error = send_error(port, deadline.error(connected));
      co_return false;
    }
    socket.set_option(tcp::no_delay(true), ec);
    connection.buffer.reserve(16 * 1024);
  }

  if (auto ec = co_await write_request(connection)) {
    exchange.transport_error = send_error(port, deadline.error(ec));
    co_return false;
  }

  ReplyParser parser(exchange.body, spare);
  beast::error_code ec = co_await read_reply(connection, parser, exchange.body);
  if (parser.is_header_done()) {
    exchange.status = parser.status();
    if (exchange.status >= 400 && exchange.status <= 599) {
      exchange.status_error = status_error(port, exchange.status);
    }
  }
  if (ec) {
    ec = deadline.error(ec);
    // Before the status line and headers, the request failed; after them, the body.
    exchange.transport_error =
        parser.is_header_done() ? body_error(port, ec) : send_error(port, ec);
    co_return false;
  }
  co_return parser.keep_alive() && connection.buffer.size() == 0 && !deadline.timed_out();
}

}  // namespace

awaitable<void> RpcClient::Impl::send(std::uint16_t port, const std::string& method,
                                      const njson& params, RpcExchange& exchange) {
  auto* context = io_context_of(co_await asio::this_coro::executor);
  if (context == nullptr) {
    exchange.started = Clock::now();
    exchange.transport_error = AppError::aria2("engine calls must run on the run time's executor");
    co_return;
  }
  spare_body.drop_stale();
  std::shared_ptr<Connection> connection = pool.take(port, context);
  const bool reused = connection != nullptr;
  if (!reused) {
    connection = std::make_shared<Connection>(*context);
    connection->port = port;
  }
  // 4. The body, written into the connection's own buffers.
  try {
    write_request_body(connection->body, exchange.id, method, params);
  } catch (const njson::exception& e) {
    exchange.started = Clock::now();
    exchange.transport_error = AppError::aria2(fmt::format("error encoding request: {}", e.what()));
    if (reused) pool.give(std::move(connection));
    co_return;
  }
  write_request_head(connection->head, port, connection->body.size());
  exchange.started = Clock::now();
  // 5-8. POST, status, body: one deadline for the whole exchange.
  const Clock::time_point due = exchange.started + options.timeout;
  const bool keep = co_await transfer(connection, reused, due, exchange, spare_body);
  if (keep) {
    connection->idle_since = Clock::now();
    pool.give(std::move(connection));
  }
}

awaitable<RpcExchange> RpcClient::exchange(std::string method, njson params) {
  auto& impl = *impl_;
  RpcExchange exchange;
  exchange.slow_call = impl.options.slow_call;

  // 1. Copy the settings; the lock is not held while the request runs.
  RpcSettings settings;
  if (auto guard = impl.settings_lock.try_read()) {
    settings = impl.settings;
  } else {
    settings = co_await current_rpc_client(*this);
  }
  if (!impl.attached.load(std::memory_order_acquire)) {
    exchange.method = std::move(method);
    exchange.started = Clock::now();
    exchange.transport_error = AppError::engine(std::string(kEngineNotRunning));
    co_return exchange;
  }
  // 2. The token.
  if (params.is_null()) params = njson::array();
  if (!params.is_array()) params = njson::array({std::move(params)});
  add_rpc_token_param(method, params, settings.secret);
  // 3. The request number: every call, failed ones too, uses one up.
  exchange.id = impl.next_id.fetch_add(1, std::memory_order_relaxed);
  // 4-8. The body, then the POST.
  co_await impl.send(settings.port, method, params, exchange);
  exchange.method = std::move(method);
  co_return exchange;
}

namespace detail {

AppError invalid_response_error(unsigned status, const record_io::ReadError& fault) {
  return AppError::aria2(
      fmt::format("Invalid JSON-RPC response (HTTP {}): {}", status_text(status), fault.display()));
}

}  // namespace detail

void log_rpc_exchange(const RpcExchange& exchange, const AppError* error) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto elapsed =
      duration_cast<milliseconds>(std::chrono::steady_clock::now() - exchange.started);
  const bool quiet = is_quiet_rpc_method(exchange.method);

  std::string_view event;
  log::Level level = log::Level::Debug;
  if (error != nullptr) {
    event = quiet ? "rpc_unavailable" : "rpc_failed";
    level = quiet ? log::Level::Debug : log::Level::Error;
  } else if (elapsed >= exchange.slow_call) {
    event = "rpc_slow";
    level = log::Level::Warn;
  } else if (!quiet) {
    event = "rpc_completed";
    level = log::Level::Debug;
  } else {
    return;
  }
  if (!log::enabled(level, kRpcLogTarget)) return;
  log::Fields fields{{"event", std::string(event)},
                     {"rpc_id", std::to_string(exchange.id)},
                     {"method", exchange.method},
                     {"duration_ms", std::to_string(elapsed.count())}};
  if (error != nullptr) fields.push_back({"error", error->to_string()});
  log::write(level, kRpcLogTarget, event, std::move(fields));
}

}  // namespace kestrune::aria2
