#include "aria2/rpc.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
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

// Each connection runs its exchanges on a strand of its own, typed all the way
// down: a type-erased strand would cost an allocation at every executor copy
// Beast's composed operations make.
using IoExecutor = asio::io_context::executor_type;
using Strand = asio::strand<IoExecutor>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Strand>;
template <class T>
using StrandAwaitable = asio::awaitable<T, Strand>;
constexpr auto kStrandUse = asio::as_tuple(asio::use_awaitable_t<Strand>{});

// A plain socket and one timer per connection, armed once per exchange: a
// deadline on every read and write (as a timed stream keeps it) would re-arm
// the timer, and make its system calls, for every chunk of a large reply.
struct Connection {
  explicit Connection(asio::io_context& io)
      : strand(asio::make_strand(io)), socket(strand), deadline(strand), context(&io) {}
  Strand strand;
  Socket socket;
  Timer deadline;
  beast::flat_buffer buffer;
  std::string head;  // the request head, reused
  std::uint16_t port = 0;
  asio::io_context* context = nullptr;
  std::chrono::steady_clock::time_point idle_since;
  // Counts exchanges, so a deadline that fires as its exchange ends leaves the next alone.
  std::uint64_t exchanges = 0;
  bool timed_out = false;
};

// The io_context behind the caller's executor (the run time's), or nullptr.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  using Untracked = asio::io_context::basic_executor_type<std::allocator<void>, 0>;
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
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
    {
      std::lock_guard lk(mutex_);
      const auto now = std::chrono::steady_clock::now();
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
    if (found && idle_connection_spoiled(*found)) {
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

std::string build_request_body(std::uint64_t id, const std::string& method, const njson& params) {
  // Member order is fixed (jsonrpc, id, method, params), so the envelope is written by hand.
  std::string params_text = params.dump();
  std::string method_text = njson(method).dump();
  std::string out;
  out.reserve(48 + method_text.size() + params_text.size());
  out += R"({"jsonrpc":"2.0","id":")";
  out += std::to_string(id);
  out += R"(","method":)";
  out += method_text;
  out += R"(,"params":)";
  out += params_text;
  out += '}';
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// RpcClient

struct RpcClient::Impl {
  Impl(std::uint16_t port, std::string secret, RpcClientOptions opts)
      : settings{port, std::move(secret)}, options(opts), attached(!opts.start_detached) {}

  AsyncRwLock settings_lock;
  RpcSettings settings;  // guarded by settings_lock
  std::atomic<std::uint64_t> next_id{1};
  const RpcClientOptions options;
  std::atomic<bool> attached;
  ConnectionPool pool;

  awaitable<void> send(std::uint16_t port, std::string body, RpcExchange& exchange);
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

std::uint64_t peek_next_rpc_id(RpcClient& client) {
  return client.impl_->next_id.load(std::memory_order_relaxed);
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

const json::RecordDesc& json_record(const JsonRpcError*) {
  // `data` may be missing from the object form; the array form holds all three.
  static const json::RecordDesc desc{
      "JsonRpcError",
      {json::field<&JsonRpcError::code>("code"), json::field<&JsonRpcError::message>("message"),
       json::field<&JsonRpcError::data>("data", {.presence = json::Presence::ObjectOptional})}};
  return desc;
}

json::ReadResult<JsonRpcError> json_rpc_error_decode(njson&& value) {
  return json::read_value<JsonRpcError>(std::move(value));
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

// Closes the connection when the exchange under way is not done by `timeout`.
// Runs on the connection's strand; the wait keeps the connection alive.
void arm_deadline(const std::shared_ptr<Connection>& connection,
                  std::chrono::milliseconds timeout) {
  connection->timed_out = false;
  connection->deadline.expires_after(timeout);
  connection->deadline.async_wait(
      [connection, exchange = connection->exchanges](const beast::error_code& ec) {
        if (ec || connection->exchanges != exchange) return;
        connection->timed_out = true;
        beast::error_code ignored;
        connection->socket.close(ignored);
      });
}

// An operation the deadline cut short reads as a time-out.
beast::error_code deadline_error(const Connection& connection, const beast::error_code& ec) {
  if (ec && connection.timed_out) return beast::error::timeout;
  return ec;
}

// One request and its reply on `connection`. Runs on the connection's strand,
// which the deadline needs on a multi-threaded run time: its handler and the
// pending operation must not race, or a time-out may surface as a plain
// cancellation. True when the connection may carry another request.
StrandAwaitable<bool> transfer(std::shared_ptr<Connection> shared, bool reused, std::string body,
                               std::chrono::milliseconds timeout, RpcExchange& exchange) {
  Connection& connection = *shared;
  const std::uint16_t port = connection.port;
  Socket& socket = connection.socket;
  // One deadline for the whole exchange: when it passes, the socket is closed
  // and whatever is pending fails.
  ++connection.exchanges;
  arm_deadline(shared, timeout);
  struct Disarm {
    Connection& c;
    ~Disarm() {
      ++c.exchanges;
      c.deadline.cancel();
    }
  } disarm{connection};

  if (!reused) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    auto [ec] = co_await socket.async_connect(endpoint, kStrandUse);
    if (ec) {
      exchange.transport_error = send_error(port, deadline_error(connection, ec));
      co_return false;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
  }

  // The request head is fixed but for two numbers: written by hand into the
  // connection's own buffer, and sent with the body in one gather write.
  write_request_head(connection.head, port, body.size());
  {
    const std::array<asio::const_buffer, 2> request{asio::buffer(connection.head),
                                                    asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(socket, request, kStrandUse);
    if (ec) {
      exchange.transport_error = send_error(port, deadline_error(connection, ec));
      co_return false;
    }
  }

  http::response_parser<http::string_body> parser;
  parser.body_limit(kRpcBodyLimitBytes);
  {
    auto [ec, n] = co_await http::async_read(socket, connection.buffer, parser, kStrandUse);
    if (parser.is_header_done()) {
      exchange.status = parser.get().result_int();
      if (exchange.status >= 400 && exchange.status <= 599) {
        exchange.status_error = status_error(port, exchange.status);
      }
    }
    if (ec) {
      ec = deadline_error(connection, ec);
      // Before the status line and headers, the request failed; after them, the body.
      exchange.transport_error =
          parser.is_header_done() ? body_error(port, ec) : send_error(port, ec);
      co_return false;
    }
  }
  http::response<http::string_body> response = parser.release();
  exchange.body = std::move(response.body());
  co_return response.keep_alive() && connection.buffer.size() == 0 && !connection.timed_out;
}

}  // namespace

awaitable<void> RpcClient::Impl::send(std::uint16_t port, std::string body, RpcExchange& exchange) {
  auto* context = io_context_of(co_await asio::this_coro::executor);
  if (context == nullptr) {
    exchange.transport_error = AppError::aria2("engine calls must run on the run time's executor");
    co_return;
  }
  std::shared_ptr<Connection> connection = pool.take(port, context);
  const bool reused = connection != nullptr;
  if (!reused) {
    connection = std::make_shared<Connection>(*context);
    connection->port = port;
  }
  const bool keep = co_await asio::co_spawn(
      connection->strand, transfer(connection, reused, std::move(body), options.timeout, exchange),
      asio::use_awaitable);
  if (keep) {
    connection->idle_since = std::chrono::steady_clock::now();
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
    exchange.started = std::chrono::steady_clock::now();
    exchange.transport_error = AppError::engine(std::string(kEngineNotRunning));
    co_return exchange;
  }
  // 2. The token.
  if (params.is_null()) params = njson::array();
  if (!params.is_array()) params = njson::array({std::move(params)});
  add_rpc_token_param(method, params, settings.secret);
  // 3. The request number: every call, failed ones too, uses one up.
  exchange.id = impl.next_id.fetch_add(1, std::memory_order_relaxed);
  // 4. The body.
  std::string body;
  try {
    body = build_request_body(exchange.id, method, params);
  } catch (const njson::exception& e) {
    exchange.method = std::move(method);
    exchange.started = std::chrono::steady_clock::now();
    exchange.transport_error = AppError::aria2(fmt::format("error encoding request: {}", e.what()));
    co_return exchange;
  }
  exchange.method = std::move(method);
  exchange.started = std::chrono::steady_clock::now();
  // 5-8. POST, status, body.
  co_await impl.send(settings.port, std::move(body), exchange);
  co_return exchange;
}

namespace detail {

AppError invalid_response_error(unsigned status, const json::ReadError& fault) {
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
