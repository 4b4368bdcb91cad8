/*
 * Serves JSON-RPC on /jsonrpc over HTTP and WebSocket with coroutines. bind opens the acceptors,
 * start spawns an accept loop for each, and every connection runs an http_session, which hands
 * over to ws_session on an upgrade request. Both pass the request text to the dispatcher and send
 * back its reply. The coroutines share ownership of Impl, so they may finish after PublicServer is
 * gone, but the dispatcher is held by reference and must outlive them. No lock guards the client
 * set, the queues or the flags, so all of this has to run on one thread or strand.
 */
#include "server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <set>

#include "app/runtime.h"
#include "beast_token.h"
#include "dispatcher.h"

namespace vantoro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// A kept-alive HTTP connection that stays silent this long is closed.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;
// A WebSocket client that falls this far behind on notifications is dropped.
constexpr std::size_t kMaxQueuedMessages = 4096;

// Without a '?' find returns npos and the whole target is kept; "/jsonrpc?a=1" gives "/jsonrpc".
std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// One WebSocket connection and its outgoing queue. A stream allows a single write at a time, so
// replies and notifications both go through send, and one write_loop sends them in order.
struct WsClient : std::enable_shared_from_this<WsClient> {
  explicit WsClient(beast::tcp_stream stream) : ws(std::move(stream)) {}

  void send(std::shared_ptr<const std::string> message) {
    if (closed) return;
    if (queue.size() >= kMaxQueuedMessages) {
      shut();
      return;
    }
    queue.push_back(std::move(message));
    if (writing) return;
    // Set before the coroutine is spawned, so another send that comes before it runs does not
    // start a second loop.
    writing = true;
    asio::co_spawn(
        ws.get_executor(),
        [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->write_loop(); },
        asio::detached);
  }

  asio::awaitable<void> write_loop() {
    while (!queue.empty() && !closed) {
      // Takes its own reference to the text: shut may clear the queue while the write is
      // suspended, and the buffer has to stay valid until it ends.
      const auto message = queue.front();
      auto [ec, n] = co_await ws.async_write(asio::buffer(*message), kTuple);
      if (ec) {
        shut();
        break;
      }
      queue.pop_front();
    }
    writing = false;
  }

  // Closes the socket without a WebSocket closing handshake. That makes a pending read in
  // ws_session fail, and the session then removes the client from the set. Calling it again does
  // no harm, since the close error is ignored.
  void shut() {
    closed = true;
    queue.clear();
    beast::error_code ec;
    ws.next_layer().socket().close(ec);
  }

  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::shared_ptr<const std::string>> queue;
  bool writing = false;
  bool closed = false;
};

}  // namespace

struct PublicServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, Options opt, Dispatcher& d)
      : executor(std::move(ex)), options(opt), dispatcher(d) {}

  asio::any_io_executor executor;
  Options options;
  Dispatcher& dispatcher;
  // Held by pointer so that an acceptor keeps its address when the vector grows; each accept_loop
  // keeps a reference to one.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::set<std::shared_ptr<WsClient>> clients;
  bool closed = false;

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    while (!closed) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        // Closing the acceptor ends a pending accept with operation_aborted. After another error
        // the loop goes on accepting.
        if (closed || ec == asio::error::operation_aborted) break;
        continue;
      }
      beast::error_code ignored;
      // Turns off the delay that TCP puts on small packets, so short replies leave at once.
      socket.set_option(tcp::no_delay(true), ignored);
      // The session runs on its own, so a slow client does not hold up the accept loop. The
      // captured self keeps Impl alive until it ends.
      asio::co_spawn(
          executor,
          [self = shared_from_this(), s = std::move(socket)]() mutable -> asio::awaitable<void> {
            co_await self->http_session(std::move(s));
          },
          asio::detached);
    }
  }

  asio::awaitable<http::response<http::string_body>> respond(
      const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    // Set before the checks below, so the 404 and 405 replies carry the header too.
    if (options.allow_origin_all) res.set(http::field::access_control_allow_origin, "*");
    if (path_of(req.target()) != "/jsonrpc") {
      res.result(http::status::not_found);
      co_return res;
    }
    if (req.method() == http::verb::options) {
      // CORS preflight, answered like aria2 does.
      res.set(http::field::access_control_allow_methods, "POST, GET, OPTIONS");
      // The headers the browser asks for are sent back as allowed, with no list of its own to
      // keep.
      if (const auto h = req.find(http::field::access_control_request_headers); h != req.end()) {
        res.set(http::field::access_control_allow_headers, h->value());
      }
      res.set(http::field::access_control_max_age, "1728000");
      co_return res;
    }
    if (req.method() != http::verb::post) {
      res.result(http::status::method_not_allowed);
      res.set(http::field::allow, "POST, OPTIONS");
      co_return res;
    }
    RawReply reply = co_await dispatcher.handle(req.body());
    res.result(reply.status);
    res.set(http::field::content_type, "application/json-rpc");
    res.set(http::field::cache_control, "no-cache");
    res.body() = std::move(reply.body);
    co_return res;
  }

  asio::awaitable<void> http_session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Outlives the single request, because a read may already have taken in the first bytes of the
    // next one.
    beast::flat_buffer buffer;
    while (!closed) {
      // A parser reads one message only, so each round needs a new one, with its limits set again.
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.max_request_size);
      parser.header_limit(kMaxHeaderBytes);
      // Set anew each round, so the time a connection may stay silent is counted from the previous
      // reply.
      stream.expires_after(kIdleTimeout);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      // The rest of the body is still unread, so the connection cannot carry another request and
      // is closed after the 413 reply.
      if (ec == http::error::body_limit) {
        http::response<http::string_body> res{http::status::payload_too_large, 11};
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, kTuple);
        break;
      }
      if (ec) break;
      if (websocket::is_upgrade(parser.get())) {
        if (path_of(parser.get().target()) != "/jsonrpc") {
          http::response<http::string_body> res{http::status::not_found, 11};
          res.keep_alive(false);
          res.prepare_payload();
          co_await http::async_write(stream, res, kTuple);
          break;
        }
        // The WebSocket layer brings its own timeouts, set in ws_session; the TCP stream's
        // deadline would otherwise cut a quiet but healthy client.
        stream.expires_never();
        co_await ws_session(std::move(stream), parser.release());
        // The stream has been moved away, so the shutdown after the loop must not run on it.
        co_return;
      }
      const auto req = parser.release();
      auto res = co_await respond(req);
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so it has to come after respond has filled it in.
      res.prepare_payload();
      auto [write_ec, written] = co_await http::async_write(stream, res, kTuple);
      if (write_ec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> ws_session(beast::tcp_stream stream, http::request<http::string_body> req) {
    auto client = std::make_shared<WsClient>(std::move(stream));
    client->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    client->ws.read_message_max(options.max_request_size);
    auto [accept_ec] = co_await client->ws.async_accept(req, kTuple);
    if (accept_ec) co_return;
    client->ws.text(true);
    // Added once the handshake is done, so a broadcast cannot reach a client that is still in it.
    clients.insert(client);
    while (!closed && !client->closed) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await client->ws.async_read(buffer, kTuple);
      if (ec) break;
      // The next message is read only after this reply is queued, so one client's requests are
      // handled in order. Notifications may be queued in between. The HTTP status of the reply has
      // no place here and is dropped.
      RawReply reply = co_await dispatcher.handle(beast::buffers_to_string(buffer.data()));
      client->send(std::make_shared<const std::string>(std::move(reply.body)));
    }
    clients.erase(client);
  }
};

PublicServer::PublicServer(asio::any_io_executor executor, Options options, Dispatcher& dispatcher)
    : impl_(std::make_shared<Impl>(std::move(executor), options, dispatcher)) {}

PublicServer::~PublicServer() {
  close();
}

// Each family is tried by itself: a failure is noted and the other one still gets its turn. The
// caller sees in the two flags what is listening.
PublicServer::BindResult PublicServer::bind(std::uint16_t port, bool listen_all) {
  struct Family {
    const char* name;
    asio::ip::address address;
  };
  const Family families[] = {
      {"IPv4", listen_all ? asio::ip::address(asio::ip::address_v4::any())
                          : asio::ip::address(asio::ip::address_v4::loopback())},
      {"IPv6", listen_all ? asio::ip::address(asio::ip::address_v6::any())
                          : asio::ip::address(asio::ip::address_v6::loopback())},
  };
  BindResult result;
  for (const auto& family : families) {
    const tcp::endpoint endpoint(family.address, port);
    auto acceptor = std::make_unique<tcp::acceptor>(impl_->executor);
    beast::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (ec) continue;  // no such address family here
    // Must come before bind. An IPv6 wildcard socket may otherwise take IPv4 on the same port as
    // well and clash with the IPv4 acceptor opened just before.
    if (family.address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    acceptor->bind(endpoint, ec);
    if (ec == boost::system::errc::address_not_available) continue;  // no IPv6 loopback
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      result.failures.push_back(std::string(family.name) + " RPC: failed to bind TCP port " +
                                std::to_string(port) + ": " + ec.message());
      continue;
    }
    impl_->acceptors.push_back(std::move(acceptor));
    (family.address.is_v4() ? result.ipv4 : result.ipv6) = true;
  }
  return result;
}

// Call it once, after bind: it starts loops for the acceptors that exist by then, and a second
// call would put two loops on each. The raw pointer stays valid because self keeps Impl, and with
// it the acceptors.
void PublicServer::start() {
  for (auto& acceptor : impl_->acceptors) {
    asio::co_spawn(
        impl_->executor,
        [self = impl_, a = acceptor.get()]() -> asio::awaitable<void> {
          co_await self->accept_loop(*a);
        },
        asio::detached);
  }
}

// All clients share one string, so a long notification is not copied per client.
void PublicServer::broadcast(std::string message) {
  const auto shared = std::make_shared<const std::string>(std::move(message));
  // Copied: a failing send removes nothing here, but keep iteration safe anyway.
  const auto clients = impl_->clients;
  for (const auto& client : clients) client->send(shared);
}

void PublicServer::close() {
  if (!impl_ || impl_->closed) return;
  // Set first, so that loops woken by the closing below see it and end. A plain HTTP session is
  // not cut off; it looks at the flag after its current request.
  impl_->closed = true;
  for (auto& acceptor : impl_->acceptors) {
    beast::error_code ec;
    acceptor->close(ec);
  }
  // Sessions erase their client when they resume later, not inside shut, so the set does not
  // change during this loop.
  for (const auto& client : impl_->clients) client->shut();
}

}  // namespace vantoro
