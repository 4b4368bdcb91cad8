/*
 * Sends JSON-RPC requests to an aria2c process on loopback over a small pool of kept-alive HTTP
 * connections, and listens for its notifications on a separate WebSocket. call() wraps a method
 * and its params in an envelope, passes it through the same post() path that raw bodies take, and
 * turns the reply into a result or an error. The port, the pool and the closed flag are shared by
 * all of this without a lock, so calls and coroutines must not run in parallel threads. Once
 * close() has run, the link cannot be reopened.
 */
#include "upstream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <vector>

#include "app/runtime.h"
#include "beast_token.h"

namespace vantoro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using json = nlohmann::json;

namespace {

// Calls carry no time limit of their own: aria2c is a child on loopback, its
// end closes every connection, and the program's client has its own time-out.
// (Per-call timers cost two timer syscalls a call, measurable in the latency.)
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kReconnectDelay = std::chrono::milliseconds(200);
// Limits only the connections kept for reuse, not those in use: 12 calls at once open up to 12
// sockets, of which 8 are kept and 4 closed.
constexpr std::size_t kMaxIdleConnections = 8;
// Task lists of a long-running engine can be large.
constexpr std::uint64_t kMaxReplyBytes = 512ull * 1024 * 1024;
constexpr std::size_t kMaxNotificationBytes = 1024 * 1024;

}  // namespace

struct Aria2cLink::Impl {
  asio::any_io_executor executor;
  std::uint16_t port;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  std::uint64_t next_id = 1;
  // Shared with notification_loop so that close() can reach the socket while a read is pending;
  // null between connections.
  std::shared_ptr<websocket::stream<beast::tcp_stream>> notifications;
  bool closed = false;

  [[nodiscard]] tcp::endpoint endpoint() const {
    return {asio::ip::make_address_v4("127.0.0.1"), port};
  }

  asio::awaitable<std::unique_ptr<tcp::socket>> connect() {
    auto socket = std::make_unique<tcp::socket>(executor);
    auto [ec] = co_await socket->async_connect(endpoint(), kTuple);
    if (ec) co_return nullptr;
    socket->set_option(tcp::no_delay(true), ec);
    co_return socket;
  }

  asio::awaitable<std::optional<RawReply>> post(std::string body) {
    // A kept-alive connection may have been closed by aria2c meanwhile; such a
    // failure before any reply byte is retried once on a new connection. The
    // retry never takes another idle one: they were left idle at the same time
    // and are as likely closed, and several calls at once would each draw a
    // second dead one and report an engine that is fine as unreachable.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (closed) co_return std::nullopt;
      // With three idle connections, the first attempt takes one; if that proves dead, the other
      // two are dropped here and the second attempt connects afresh.
      if (attempt > 0) idle.clear();
      const bool reused = attempt == 0 && !idle.empty();
      std::unique_ptr<tcp::socket> stream;
      if (reused) {
        stream = std::move(idle.back());
        idle.pop_back();
      } else {
        stream = co_await connect();
        if (!stream) co_return std::nullopt;
      }
      http::request<http::string_body> req{http::verb::post, "/jsonrpc", 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
      req.set(http::field::content_type, "application/json");
      req.keep_alive(true);
      // Copied, not moved, because a second attempt needs the body again.
      req.body() = body;
      req.prepare_payload();
      auto [write_ec, written] = co_await http::async_write(*stream, req, kTuple);
      if (write_ec) {
        if (reused) continue;
        co_return std::nullopt;
      }
      beast::flat_buffer buffer;
      http::response_parser<http::string_body> parser;
      // Beast's default limit for a response body is far lower and would make large task lists
      // fail as read errors.
      parser.body_limit(kMaxReplyBytes);
      auto [read_ec, read] = co_await http::async_read(*stream, buffer, parser, kTuple);
      if (read_ec) {
        // Once part of a reply has arrived, the engine has received the request, and sending it
        // again could run it twice.
        const bool nothing_read = read == 0 && buffer.size() == 0;
        if (reused && nothing_read &&
            (read_ec == http::error::end_of_stream || read_ec == asio::error::connection_reset ||
             read_ec == asio::error::eof)) {
          continue;
        }
        co_return std::nullopt;
      }
      auto res = parser.release();
      // Checks closed again because close() may have run during the waits above; the socket would
      // otherwise land in a pool already emptied. A socket not stored here is closed when it goes
      // out of scope.
      if (res.keep_alive() && idle.size() < kMaxIdleConnections && !closed) {
        idle.push_back(std::move(stream));
      }
      co_return RawReply{res.result_int(), std::move(res.body())};
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> notification_loop(std::function<void(std::string)> on_message,
                                          std::function<bool()> keep_going) {
    asio::steady_timer pause(executor);
    while (!closed && keep_going()) {
      auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(executor);
      notifications = ws;
      // One five-second limit covers both the TCP connect and the WebSocket handshake.
      ws->next_layer().expires_after(kConnectTimeout);
      auto [connect_ec] = co_await ws->next_layer().async_connect(endpoint(), kTuple);
      bool ok = !connect_ec;
      if (ok) {
        ws->next_layer().socket().set_option(tcp::no_delay(true));
        auto [handshake_ec] =
            co_await ws->async_handshake("127.0.0.1:" + std::to_string(port), "/jsonrpc", kTuple);
        ok = !handshake_ec;
      }
      if (ok) {
        // The TCP stream's timer must be off before the WebSocket's own timeouts take over, or it
        // would cut the connection after five seconds. The suggested client settings have no idle
        // limit, so a quiet engine stays connected.
        ws->next_layer().expires_never();
        ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws->read_message_max(kMaxNotificationBytes);
        while (!closed) {
          beast::flat_buffer buffer;
          auto [read_ec, n] = co_await ws->async_read(buffer, kTuple);
          // Any read error, including a message above the size limit, leads to a reconnect.
          // keep_going is asked only between connections, not between messages.
          if (read_ec) break;
          on_message(beast::buffers_to_string(buffer.data()));
        }
      }
      notifications.reset();
      if (closed) break;
      // Also reached after a failed connect, so a refused port is not retried in a tight loop.
      pause.expires_after(kReconnectDelay);
      co_await pause.async_wait(kTuple);
    }
  }
};

Aria2cLink::Aria2cLink(asio::any_io_executor executor, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->port = port;
}

Aria2cLink::~Aria2cLink() = default;

asio::awaitable<std::optional<RawReply>> Aria2cLink::post(std::string body) {
  co_return co_await impl_->post(std::move(body));
}

asio::awaitable<RpcOutcome> Aria2cLink::call(std::string method, json params) {
  const json request{{"jsonrpc", "2.0"},
                     {"id", std::to_string(impl_->next_id++)},
                     {"method", std::move(method)},
                     {"params", std::move(params)}};
  // Invalid UTF-8 is replaced, since dump() would otherwise throw.
  auto raw = co_await impl_->post(request.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!raw) {
    co_return RpcOutcome{
        false, json{{"code", 1}, {"message", "The download engine is not reachable"}}, true};
  }
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends in the unreadable-reply error.
  json reply = json::parse(raw->body, nullptr, false);
  if (reply.is_object()) {
    // An error of null counts as no error, and a real one wins over a result. The HTTP status is
    // not consulted.
    if (auto e = reply.find("error"); e != reply.end() && !e->is_null())
      co_return RpcOutcome{false, std::move(*e)};
    if (auto r = reply.find("result"); r != reply.end()) co_return RpcOutcome{true, std::move(*r)};
  }
  co_return RpcOutcome{
      false, json{{"code", 1}, {"message", "The download engine sent an unreadable reply"}}};
}

void Aria2cLink::start_notifications(std::function<void(std::string)> on_message,
                                     std::function<bool()> keep_going) {
  // The coroutine borrows the Impl by plain pointer, so this object must outlive the loop.
  asio::co_spawn(
      impl_->executor,
      [impl = impl_.get(), on_message = std::move(on_message),
       keep_going = std::move(keep_going)]() mutable -> asio::awaitable<void> {
        co_await impl->notification_loop(std::move(on_message), std::move(keep_going));
      },
      asio::detached);
}

void Aria2cLink::set_port(std::uint16_t port) {
  // An open WebSocket stays on the old port; the loop reads the new one at its next reconnect.
  impl_->port = port;
  impl_->idle.clear();
}

void Aria2cLink::close() {
  impl_->closed = true;
  impl_->idle.clear();
  if (impl_->notifications) {
    beast::error_code ec;
    // Closing the socket makes the pending read fail, which lets the loop see closed and end.
    impl_->notifications->next_layer().socket().close(ec);
  }
}

}  // namespace vantoro
