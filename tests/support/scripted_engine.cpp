/*
 * Runs a JSON-RPC server on a loopback port that answers HTTP posts and WebSocket messages from
 * scripts set by the test. Test threads and the server share State under one mutex, while the
 * sessions run as coroutines on a single server thread. A request body goes through answer(),
 * which parses and records it, and then resolve(), which picks the reply; the session turns that
 * into bytes or a broken connection. Pushes from a test are posted to the server thread, which
 * owns the WebSocket sessions. Handlers run there too, so a slow handler holds up every session.
 */
#include "support/scripted_engine.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "app/runtime.h"

namespace kestrune::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// Failures arrive as the first element of a tuple instead of as exceptions, so a session can end
// by testing the error and leaving its loop.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Generous: tests send what they like, but a runaway client must not eat the machine.
constexpr std::uint64_t kRequestBodyLimitBytes = 64ull * 1024 * 1024;

}  // namespace

// ---------------------------------------------------------------------------
// ScriptedRequest / ScriptedReply

std::optional<std::string> ScriptedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The sizes must match first: strncasecmp compares just the given count, so "Host" would
    // otherwise match "Hostname". When a header is repeated, the first one wins.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

ScriptedReply ScriptedReply::result(json value) {
  ScriptedReply r(Kind::Result);
  r.value_ = std::move(value);
  return r;
}

ScriptedReply ScriptedReply::error(std::int64_t code, std::string message,
                                   std::optional<json> data) {
  ScriptedReply r(Kind::Error);
  r.value_ = json{{"code", code}, {"message", std::move(message)}};
  // The member is added only when given, since a null "data" is not the same reply as one without
  // it.
  if (data) r.value_["data"] = std::move(*data);
  return r;
}

ScriptedReply ScriptedReply::envelope(json whole) {
  ScriptedReply r(Kind::Envelope);
  // The value goes out as it is: the request's id is not filled in, so a test can send a wrong or
  // missing one.
  r.value_ = std::move(whole);
  return r;
}

ScriptedReply ScriptedReply::raw(std::string body, std::string content_type) {
  ScriptedReply r(Kind::Raw);
  r.body_ = std::move(body);
  r.content_type_ = std::move(content_type);
  return r;
}

ScriptedReply ScriptedReply::drop() {
  return ScriptedReply(Kind::Drop);
}

ScriptedReply ScriptedReply::truncated(std::string body) {
  ScriptedReply r(Kind::Truncated);
  r.body_ = std::move(body);
  return r;
}

ScriptedReply ScriptedReply::overlong(std::string body, std::string after_body) {
  ScriptedReply r(Kind::Overlong);
  r.body_ = std::move(body);
  r.after_body_ = std::move(after_body);
  return r;
}

ScriptedReply ScriptedReply::with_status(int status) const {
  // The modifiers change a copy, so they can be chained and one reply can serve as the base for
  // several.
  ScriptedReply r = *this;
  r.status_ = status;
  return r;
}

ScriptedReply ScriptedReply::after(std::chrono::milliseconds delay) const {
  ScriptedReply r = *this;
  r.delay_ = delay;
  return r;
}

ScriptedReply ScriptedReply::over(ScriptedRequest::Transport transport) const {
  ScriptedReply r = *this;
  r.transport_ = transport;
  return r;
}

int ScriptedReply::status() const {
  // An explicit status wins; without one, an error is sent as 500 and the other kinds as 200.
  if (status_) return *status_;
  return kind_ == Kind::Error ? 500 : 200;
}

json ScriptedReply::render_value(const json& id) const {
  switch (kind_) {
    case Kind::Result:
      return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", value_}};
    case Kind::Error:
      return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", value_}};
    case Kind::Envelope:
      return value_;
    default:
      // A batch asks for a JSON value whatever the kind, so a Raw or Drop reply inside a batch
      // becomes this error element.
      return json{{"jsonrpc", "2.0"},
                  {"id", id},
                  {"error", {{"code", 1}, {"message", "scripted reply has no JSON value"}}}};
  }
}

std::string ScriptedReply::render(const json& id) const {
  switch (kind_) {
    case Kind::Raw:
    case Kind::Truncated:
    case Kind::Overlong:
      return body_;
    case Kind::Drop:
      return {};
    default:
      return render_value(id).dump();
  }
}

// ---------------------------------------------------------------------------
// Shared state: scripts and the record, guarded by one mutex.

struct ScriptedEngine::State {
  mutable std::mutex mutex;
  // Signalled when a request is recorded and when the number of open WebSockets changes; the wait
  // methods share it and test their own condition.
  mutable std::condition_variable changed;
  std::map<std::string, ScriptedHandler, std::less<>> scripts;
  // One-shot replies by method, used up in order before the lasting scripts are consulted.
  std::map<std::string, std::deque<ScriptedReply>, std::less<>> queued;
  ScriptedHandler any;
  std::string secret;
  std::vector<ScriptedRequest> requests;
  std::size_t connections = 0;
  std::size_t websockets = 0;

  void record(const ScriptedRequest& request) {
    {
      std::lock_guard lk(mutex);
      requests.push_back(request);
    }
    // Notifying after the lock is released spares the woken thread from waiting for the mutex
    // again.
    changed.notify_all();
  }

  // The scripted reply for one call (not recorded here).
  ScriptedReply resolve(const ScriptedRequest& request) {
    // The choice runs from a queued reply to the method's script, the catch-all handler, the
    // built-in multicall and finally "No such method". A request without a method name gets none
    // of these.
    if (request.method.empty()) return ScriptedReply::error(-32600, "Invalid Request.");
    ScriptedHandler handler;
    std::string required_secret;
    {
      std::lock_guard lk(mutex);
      required_secret = secret;
      if (auto q = queued.find(request.method); q != queued.end()) {
        auto& replies = q->second;
        // Takes the first queued reply that accepts this transport. If the first refuses it and
        // the second accepts, the second is removed and the first keeps its place for a later
        // request.
        const auto usable = std::find_if(replies.begin(), replies.end(), [&](const auto& reply) {
          return reply.answers(request.transport);
        });
        if (usable != replies.end()) {
          ScriptedReply reply = std::move(*usable);
          replies.erase(usable);
          // A queued reply is returned before the token check, so it also answers a request that
          // carries no token.
          return reply;
        }
      }
      if (auto s = scripts.find(request.method); s != scripts.end())
        handler = s->second;
      else if (any && request.method != "system.multicall")
        handler = any;
    }
    const bool is_multicall = request.method == "system.multicall";
    // The multicall itself needs no token; its sub-calls come back through resolve() and are
    // checked there.
    if (!required_secret.empty() && !is_multicall && !has_token(request, required_secret)) {
      return ScriptedReply::error(1, "Unauthorized");
    }
    if (handler) return handler(request);  // outside the lock: handlers may script too
    if (is_multicall) return multicall(request);
    return ScriptedReply::error(1, "No such method: " + request.method);
  }

  static bool has_token(const ScriptedRequest& request, const std::string& secret) {
    // The token is the first parameter: for the secret "s" the params begin with "token:s".
    return request.params.is_array() && !request.params.empty() &&
           request.params[0] == json("token:" + secret);
  }

  // aria2's system.multicall: one result per sub-call, [value] or {code, message}.
  ScriptedReply multicall(const ScriptedRequest& request) {
    if (!request.params.is_array() || request.params.empty() || !request.params[0].is_array()) {
      return ScriptedReply::error(1, "The parameter at 0 has wrong type.");
    }
    json results = json::array();
    for (const auto& call : request.params[0]) {
      // The copy keeps the headers and the transport, so replies tied to a transport and handlers
      // that read headers work as for a direct call. Sub-calls are not recorded; the record holds
      // the one multicall.
      ScriptedRequest sub = request;
      sub.method = call.is_object() && call.contains("methodName") && call["methodName"].is_string()
                       ? call["methodName"].get<std::string>()
                       : std::string();
      sub.params = call.is_object() && call.contains("params") ? call["params"] : json::array();
      sub.body = call.dump();
      // Refusing a nested multicall also bounds the recursion between resolve() and this method.
      ScriptedReply reply = sub.method == "system.multicall"
                                ? ScriptedReply::error(1, "Recursive system.multicall forbidden.")
                                : resolve(sub);
      // Only the value or the error's code and message are carried over; a delay, a status or
      // error data set on a sub-reply has no effect. A result of 5 followed by an error gives
      // [[5], {"code": ..., "message": ...}].
      if (reply.kind() == ScriptedReply::Kind::Result) {
        results.push_back(json::array({reply.value()}));
      } else if (reply.kind() == ScriptedReply::Kind::Error) {
        results.push_back(
            json{{"code", reply.value()["code"]}, {"message", reply.value()["message"]}});
      } else {
        results.push_back(json{{"code", 1}, {"message", "scripted reply not usable in multicall"}});
      }
    }
    return ScriptedReply::result(std::move(results));
  }

  // Parses one body, records what it asked and picks the reply.
  ScriptedReply answer(ScriptedRequest request, json& id_out) {
    json doc = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
      // A body that cannot be parsed is recorded as well, so a test can see what arrived.
      record(request);
      id_out = nullptr;
      return ScriptedReply::error(-32700, "Parse error.");
    }
    if (doc.is_array()) {
      json replies = json::array();
      // Each element goes through answer() with its own text as the body, so a batch of two calls
      // adds two requests to the record. Delays and statuses of the single replies are not carried
      // into the combined one.
      for (const auto& element : doc) {
        ScriptedRequest single = request;
        single.body = element.dump();
        json id;
        ScriptedReply reply = answer(std::move(single), id);
        replies.push_back(reply.render_value(id));
      }
      id_out = nullptr;
      return ScriptedReply::raw(replies.dump());
    }
    if (doc.is_object()) {
      if (auto it = doc.find("id"); it != doc.end()) request.id = *it;
      if (auto it = doc.find("method"); it != doc.end() && it->is_string()) {
        request.method = it->get<std::string>();
      }
      if (auto it = doc.find("params"); it != doc.end()) request.params = *it;
    }
    // Recording comes before the reply is chosen, so a handler finds its own request in the
    // record. It also means that wait_for_requests() can return before the reply has gone out.
    record(request);
    id_out = request.id;
    return resolve(request);
  }
};

// ---------------------------------------------------------------------------
// The server: one io_context on one thread; every session is a coroutine on it.

struct ScriptedEngine::Server {
  // Shared by the read loop, delayed replies and the writer, any of which may be the last to need
  // it.
  struct WsSession {
    explicit WsSession(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<beast::tcp_stream> ws;
    std::deque<std::optional<std::string>> outbox;  // nullopt = send a close frame
    // True while a drain() coroutine is at work on the outbox.
    bool writing = false;
    // Once true, send() discards further frames.
    bool closed = false;
  };

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;                          // fixed once listening
  // The pointers are weak so that this list does not keep a finished session alive.
  std::vector<std::weak_ptr<WsSession>> sessions;  // touched on the io thread only
  std::thread thread;

  static asio::awaitable<void> accept_loop(Server* server, std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, socket] = co_await server->acceptor.async_accept(kUse);
      if (ec) co_return;
      {
        std::lock_guard lk(state->mutex);
        // No notification here, because no wait method depends on this counter.
        ++state->connections;
      }
      // The session runs on its own, so the next connection is accepted without waiting for it to
      // end.
      asio::co_spawn(server->io, serve_http(server, state, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve_http(Server* server, std::shared_ptr<State> state,
                                          tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // The buffer outlives a single request because a read may already have taken in the start of
    // the next one. The parser handles one message and is made anew in each pass.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kRequestBodyLimitBytes);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUse);
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();

      if (websocket::is_upgrade(req) && req.target() == "/jsonrpc") {
        // The upgrade request has already been read from the socket, so it is handed over along
        // with the connection for the handshake.
        co_await serve_websocket(server, state, stream.release_socket(), std::move(req));
        co_return;
      }
      if (req.target() != "/jsonrpc" || req.method() != http::verb::post) {
        // A wrong path gives 404; the right path with a method other than POST gives 405.
        http::response<http::string_body> res{
            req.target() != "/jsonrpc" ? http::status::not_found : http::status::method_not_allowed,
            11};
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, kUse);
        co_return;
      }

      ScriptedRequest request;
      request.transport = ScriptedRequest::Transport::Http;
      request.http_method = std::string(req.method_string());
      request.target = std::string(req.target());
      for (const auto& field : req) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = req.body();
      json id;
      ScriptedReply reply = state->answer(std::move(request), id);
      if (reply.delay().count() > 0) {
        // The timer suspends this session alone; the thread goes on serving the others.
        asio::steady_timer timer(server->io, reply.delay());
        co_await timer.async_wait(kUse);
      }

      // Returning destroys the stream and closes the connection without a byte of reply.
      if (reply.kind() == ScriptedReply::Kind::Drop) co_return;
      if (reply.kind() == ScriptedReply::Kind::Truncated) {
        const std::string body = reply.render(id);
        // Written by hand because the HTTP library would send a body that fits its length. A body
        // of 10 bytes is announced as 10, but 5 are sent before the connection is shut down.
        std::string head = "HTTP/1.1 " + std::to_string(reply.status()) + " OK\r\n" +
                           "Content-Type: " + reply.content_type() + "\r\n" +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                           "Connection: close\r\n\r\n" + body.substr(0, body.size() / 2);
        co_await asio::async_write(stream.socket(), asio::buffer(head), kUse);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
      if (reply.kind() == ScriptedReply::Kind::Overlong) {
        const std::string body = reply.render(id);
        // Content-Length counts the body alone, so a client that reads by length finds the extra
        // text where its next response should begin. The connection stays open for another
        // request.
        const std::string whole = "HTTP/1.1 200 OK\r\nContent-Type: " + reply.content_type() +
                                  "\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body + reply.after_body();
        auto [wec, written] =
            co_await asio::async_write(stream.socket(), asio::buffer(whole), kUse);
        if (wec) co_return;
        continue;
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(reply.status()));
      res.set(http::field::content_type, reply.content_type());
      res.body() = reply.render(id);
      // aria2 closes the connection after an error reply.
      res.keep_alive(req.keep_alive() && reply.kind() != ScriptedReply::Kind::Error);
      // Sets Content-Length from the body, so it must follow the assignment of the body.
      res.prepare_payload();
      // A large reply's tree (thousands of tasks in the benchmarks) is freed
      // before the answer goes out: that is this reply's work, and freeing it
      // afterwards would hold up the client's next request instead.
      reply = ScriptedReply::drop();
      auto [wec, written] = co_await http::async_write(stream, res, kUse);
      // Asks the response, since the reply's kind was overwritten above.
      if (wec || !res.keep_alive()) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  static asio::awaitable<void> serve_websocket(Server* server, std::shared_ptr<State> state,
                                               tcp::socket socket,
                                               http::request<http::string_body> req) {
    auto session = std::make_shared<WsSession>(std::move(socket));
    auto [ec] = co_await session->ws.async_accept(req, kUse);
    if (ec) co_return;
    session->ws.text(true);
    // Listed after the handshake, so a push cannot write to a stream that is not open yet, and
    // before the count rises, so a test woken by wait_for_websockets() reaches this session with
    // its next push.
    server->sessions.push_back(session);
    {
      std::lock_guard lk(state->mutex);
      ++state->websockets;
    }
    state->changed.notify_all();

    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await session->ws.async_read(buffer, kUse);
      if (rec) break;
      ScriptedRequest request;
      request.transport = ScriptedRequest::Transport::WebSocket;
      request.target = "/jsonrpc";
      request.body = beast::buffers_to_string(buffer.data());
      // Reads append to the buffer; without this the next message would be joined to the last.
      buffer.consume(buffer.size());
      json id;
      ScriptedReply reply = state->answer(std::move(request), id);
      // A separate coroutine lets reading go on during a delay, so replies can overtake each
      // other: with delays of 50 ms and none, the second request is answered first.
      asio::co_spawn(server->io, reply_over_websocket(server, session, std::move(reply), id),
                     asio::detached);
    }
    // Set before cleaning up, so that a delayed reply which wakes later is discarded by send().
    session->closed = true;
    std::erase_if(server->sessions, [&](const auto& weak) {
      auto s = weak.lock();
      // Expired entries are swept out together with this session.
      return !s || s == session;
    });
    {
      std::lock_guard lk(state->mutex);
      --state->websockets;
    }
    state->changed.notify_all();
  }

  static asio::awaitable<void> reply_over_websocket(Server* server,
                                                    std::shared_ptr<WsSession> session,
                                                    ScriptedReply reply, json id) {
    if (reply.delay().count() > 0) {
      asio::steady_timer timer(server->io, reply.delay());
      co_await timer.async_wait(kUse);
    }
    if (reply.kind() == ScriptedReply::Kind::Drop) {
      beast::error_code ignored;
      // Closes the TCP connection without a WebSocket close frame. The read pending in
      // serve_websocket() then fails, and that coroutine does the cleanup.
      beast::get_lowest_layer(session->ws).socket().close(ignored);
      co_return;
    }
    // A Truncated or Overlong reply goes out here as its whole body, because render() returns just
    // that.
    send(server, session, reply.render(id));
  }

  static void send(Server* server, const std::shared_ptr<WsSession>& session,
                   std::optional<std::string> frame) {
    if (session->closed) return;
    session->outbox.push_back(std::move(frame));
    // A running writer will pick the frame up from the outbox. The flags need no lock, since they
    // are used on the server thread alone.
    if (session->writing) return;
    session->writing = true;
    asio::co_spawn(server->io, drain(session), asio::detached);
  }

  // One writer per session: Beast allows one outstanding write (close included).
  static asio::awaitable<void> drain(std::shared_ptr<WsSession> session) {
    while (!session->outbox.empty()) {
      // The write refers to this string without copying it, so it is held in the coroutine until
      // the write completes, while the outbox may grow.
      std::optional<std::string> frame = std::move(session->outbox.front());
      session->outbox.pop_front();
      if (!frame) {
        // Marked before the close handshake is awaited, so no frame is queued behind it; frames
        // still in the outbox are left unsent.
        session->closed = true;
        co_await session->ws.async_close(websocket::close_code::normal, kUse);
        break;
      }
      auto [ec, n] = co_await session->ws.async_write(asio::buffer(*frame), kUse);
      if (ec) break;
    }
    session->writing = false;
  }

  void for_each_session(std::function<void(const std::shared_ptr<WsSession>&)> fn) {
    for (const auto& weak : sessions) {
      if (auto s = weak.lock()) fn(s);
    }
  }
};

// ---------------------------------------------------------------------------
// ScriptedEngine

ScriptedEngine::ScriptedEngine()
    : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
  // Port 0 lets the system choose a free port, which is read back after binding; parallel tests
  // therefore do not collide.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  server_->acceptor.open(endpoint.protocol());
  server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  server_->acceptor.bind(endpoint);
  server_->acceptor.listen();
  server_->port = server_->acceptor.local_endpoint().port();
  // The accept loop is queued before the thread starts, because run() returns at once when it has
  // no work.
  asio::co_spawn(server_->io, Server::accept_loop(server_.get(), state_), asio::detached);
  server_->thread = std::thread([server = server_.get()] { server->io.run(); });
}

ScriptedEngine::~ScriptedEngine() {
  // Stops without finishing pending operations or delayed replies. The join must come before the
  // members are destroyed, as the thread and its coroutines use the server through a plain
  // pointer.
  server_->io.stop();
  if (server_->thread.joinable()) server_->thread.join();
}

std::uint16_t ScriptedEngine::port() const {
  return server_->port;
}

std::string ScriptedEngine::url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/jsonrpc";
}

void ScriptedEngine::on(std::string method, ScriptedReply reply) {
  // The handler returns a copy for each call, so this reply lasts, unlike one given to on_next().
  on(std::move(method), [reply = std::move(reply)](const ScriptedRequest&) { return reply; });
}

void ScriptedEngine::on(std::string method, ScriptedHandler handler) {
  std::lock_guard lk(state_->mutex);
  state_->scripts[std::move(method)] = std::move(handler);
}

void ScriptedEngine::on_next(std::string method, ScriptedReply reply) {
  std::lock_guard lk(state_->mutex);
  state_->queued[std::move(method)].push_back(std::move(reply));
}

void ScriptedEngine::on_any(ScriptedHandler handler) {
  std::lock_guard lk(state_->mutex);
  state_->any = std::move(handler);
}

void ScriptedEngine::clear_scripts() {
  std::lock_guard lk(state_->mutex);
  state_->scripts.clear();
  state_->queued.clear();
  // The required secret and the recorded requests stay as they are.
  state_->any = nullptr;
}

void ScriptedEngine::require_secret(std::string secret) {
  std::lock_guard lk(state_->mutex);
  state_->secret = std::move(secret);
}

std::vector<ScriptedRequest> ScriptedEngine::requests() const {
  std::lock_guard lk(state_->mutex);
  return state_->requests;
}

std::vector<ScriptedRequest> ScriptedEngine::requests_for(std::string_view method) const {
  std::lock_guard lk(state_->mutex);
  std::vector<ScriptedRequest> out;
  for (const auto& r : state_->requests) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

std::size_t ScriptedEngine::request_count() const {
  std::lock_guard lk(state_->mutex);
  return state_->requests.size();
}

bool ScriptedEngine::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mutex);
  // Counts from the last clear_requests(). Returns at once if enough are already recorded, and
  // false when the time runs out first.
  return state_->changed.wait_for(lk, timeout, [&] { return state_->requests.size() >= n; });
}

void ScriptedEngine::clear_requests() {
  std::lock_guard lk(state_->mutex);
  state_->requests.clear();
}

std::size_t ScriptedEngine::connections_accepted() const {
  std::lock_guard lk(state_->mutex);
  return state_->connections;
}

void ScriptedEngine::notify(std::string_view method, json params) {
  // Without an id the message is a JSON-RPC notification, to which no reply is expected.
  json message{{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}};
  push_raw(message.dump());
}

void ScriptedEngine::push_raw(std::string text) {
  // The sessions belong to the server thread, so the work is posted there. The call returns before
  // anything is sent, and with no open WebSocket the text goes nowhere.
  asio::post(server_->io, [server = server_.get(), text = std::move(text)] {
    server->for_each_session([&](const auto& s) { Server::send(server, s, text); });
  });
}

std::size_t ScriptedEngine::websocket_count() const {
  std::lock_guard lk(state_->mutex);
  return state_->websockets;
}

bool ScriptedEngine::wait_for_websockets(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mutex);
  // The count covers sockets open now and falls as they end, so this waits for connections to
  // arrive, not to go away.
  return state_->changed.wait_for(lk, timeout, [&] { return state_->websockets >= n; });
}

void ScriptedEngine::close_websockets() {
  asio::post(server_->io, [server = server_.get()] {
    // The close marker queues behind frames already in the outbox, so earlier pushes are written
    // first.
    server->for_each_session([&](const auto& s) { Server::send(server, s, std::nullopt); });
  });
}

}  // namespace kestrune::testing
