/*
 * Runs an HTTP/1 server on Boost.Asio coroutines. bind() opens the listening socket, and start()
 * spawns an accept loop that gives each admitted connection a strand and a coroutine of its own.
 * That coroutine alternates between waiting idle and serving one request: parse the head, call the
 * handler with a body reader, write the reply, then decide whether the connection can go on. The
 * state shared between strands is a mutex-guarded map of sessions plus a few atomics, which
 * admission uses to evict idle connections and stop() uses to close them. The server counts as
 * finished once stopping is set, the accept loop has ended and the map is empty.
 */
#include "net/http_server.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <limits>
#include <map>
#include <mutex>

#include "app/log.h"
#include "app/sync.h"
#include "net/text.h"

namespace kestrune::net {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "kestrune_lib::net::http_server";
// Makes an await yield a tuple with the error code first instead of throwing, so the network calls
// below branch on ec and do not rely on try blocks.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Size of the read that ends the idle wait. It need not hold a whole head: serve_one goes on
// reading into the same buffer.
constexpr std::size_t kFirstReadSize = 4096;
constexpr std::chrono::milliseconds kLingerTime{500};
// Upper bound on what a lingering close reads and drops. Together with kLingerTime it keeps a
// client that goes on sending from holding the session open.
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;

}  // namespace

// Cuts the target at the first '?', so "/a/b?x=1" gives "/a/b"; without one, find returns npos and
// the whole target comes back. Nothing is percent-decoded, and the view points into target, so it
// must not outlive the request.
std::string_view HttpServerRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

// The first match wins when a name repeats. The pointer refers into headers and goes stale if that
// vector changes.
const std::string* HttpServerRequest::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (ascii_iequals(field.name, name)) return &field.value;
  }
  return nullptr;
}

// The body owns its descriptor, so it stays open until the reply that carries it is destroyed; a
// negative fd_ means there is nothing to close.
HttpFileBody::~HttpFileBody() {
  if (fd_ >= 0) ::close(fd_);
}

// Replaces the first field of that name and keeps its position and spelling, or appends a new one.
// To send a name twice, push to headers directly: write_response inserts the fields one by one
// without merging them.
void HttpServerResponse::set_header(std::string name, std::string value) {
  for (auto& field : headers) {
    if (ascii_iequals(field.name, name)) {
      field.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

// ---------------------------------------------------------------------------
// Connections

namespace {

struct Session;

}  // namespace

// Held by shared_ptr from the HttpServer, the accept loop, the sessions and the posted stop work,
// so it can outlive the HttpServer object while connections wind down.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& io, HttpRequestHandler h, HttpServerLimits l)
      : io(io), strand(asio::make_strand(io)), acceptor(strand), handler(std::move(h)), limits(l) {}

  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;  // the acceptor's
  tcp::acceptor acceptor;
  HttpRequestHandler handler;
  HttpServerLimits limits;
  std::uint16_t port = 0;
  // Atomic because sessions read it on their own strands without the mutex. It goes from false to
  // true once and is never reset, so a stopped server cannot be started again.
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  // Weak, because each Session holds a strong reference to this object; strong ones here would
  // form a cycle. The running coroutine keeps its session alive.
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions;  // guarded by mutex
  std::uint64_t next_id = 1;                                 // guarded by mutex
  // True from start() until the accept loop has left its loop; while it is true the server cannot
  // count as finished.
  bool accepting = false;                                    // guarded by mutex
  bool finished = false;                                     // guarded by mutex
  StopSender done;
  std::unique_ptr<asio::steady_timer> stop_timer;  // on strand

  void add_session(const std::shared_ptr<Session>& s, std::uint64_t& id);
  // Makes room for `s` within the connection bounds (see HttpServerLimits);
  // false when it must be turned away.
  bool admit(const std::shared_ptr<Session>& s);
  void remove_session(std::uint64_t id);
  // The caller must already hold mutex, which is not recursive.
  void finish_if_idle_locked();
  void close_all(bool only_idle);
};

namespace {

// One connection. Its stream's executor is a strand, and run_session as well as the closures
// posted below run there, so they never touch the socket at the same time.
struct Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket socket, std::shared_ptr<HttpServer::Impl> server)
      : stream(std::move(socket)), server(std::move(server)) {}

  beast::tcp_stream stream;
  std::shared_ptr<HttpServer::Impl> server;
  beast::flat_buffer buffer;
  std::uint64_t id = 0;
  asio::ip::address peer;
  // Written on the session's strand; read by the accept loop when it needs room.
  std::atomic<bool> idle{true};
  // Set by admit() under the server's mutex as soon as the slot is given away, before the
  // connection has really closed, so that the next admission does not count it or pick it again.
  std::atomic<bool> evicted{false};  // chosen to make room; counts no more

  // Posted from stop(): closes the connection when it waits for a request
  // (or always, at the stop deadline).
  // Closes the connection to make room for a new one, unless it has begun a
  // request meanwhile (then it stays, and counts again).
  void evict() {
    // admit() read idle from another strand, so a request may have begun since then. Checking
    // again on the session's own strand settles it, because idle is written there too.
    asio::post(stream.get_executor(), [self = shared_from_this()] {
      if (!self->idle) {
        self->evicted = false;
        return;
      }
      beast::error_code ignored;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      // Ends the pending idle read with an error, which makes run_session leave its loop and
      // remove the session itself.
      self->stream.cancel();
    });
  }

  void close_from_stop(bool only_idle) {
    asio::post(stream.get_executor(), [self = shared_from_this(), only_idle] {
      // A busy session is left to finish its request; it then sees stopping in serve_one or at the
      // top of run_session and ends there.
      if (only_idle && !self->idle) return;
      beast::error_code ignored;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream.cancel();
    });
  }
};

// Lets the handler fetch the body on demand, with a limit it picks itself. It holds references to
// locals of serve_one, so a handler must not keep it past its own return.
class BodyReader final : public HttpBodyReader {
 public:
  BodyReader(Session& session, http::request_parser<http::empty_body>& head,
             const HttpServerRequest& request)
      : session_(session), head_(head), request_(request) {}

  awaitable<std::expected<std::string, BodyReadError>> read(std::size_t limit) override {
    using Out = std::expected<std::string, BodyReadError>;
    // The head parser is moved from during the first read and cannot be continued twice, so a
    // second call fails whatever the first one returned.
    if (attempted_) co_return Out(std::unexpect, BodyReadError::Failed);
    attempted_ = true;
    if (!request_.has_body) {
      consumed_ = true;
      co_return std::string();
    }
    // A declared length over the limit is refused before a byte of it is read.
    if (request_.content_length && *request_.content_length > limit) {
      co_return Out(std::unexpect, BodyReadError::TooLarge);
    }
    // Comes after the length check on purpose: a client that waits for permission is not invited
    // to send a body that is already known to be too large. With a limit of 1000, a declared 1001
    // is refused above, while 1000 gets the 100 Continue.
    if (const auto* expect = request_.header("expect");
        expect && ascii_iequals(*expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto op = asio::async_write(session_.stream, asio::buffer(kContinue), kUse);
      auto [ec, n] = co_await std::move(op);
      (void)n;
      if (ec) co_return Out(std::unexpect, BodyReadError::Failed);
    }
    // Continues from the parsed head, so framing (length or chunks) carries over and body bytes
    // already in session_.buffer are used first. The limit set next replaces the unlimited one
    // from serve_one and also catches chunked bodies, which declare no length.
    http::request_parser<http::string_body> parser(std::move(head_));
    parser.body_limit(limit);
    auto op = http::async_read(session_.stream, session_.buffer, parser, kUse);
    auto [ec, n] = co_await std::move(op);
    (void)n;
    if (ec == http::error::body_limit) co_return Out(std::unexpect, BodyReadError::TooLarge);
    if (ec) co_return Out(std::unexpect, BodyReadError::Failed);
    consumed_ = true;
    co_return std::move(parser.get().body());
  }

  // Whether the connection can carry another request after this one.
  [[nodiscard]] bool stream_in_step() const { return consumed_ || !request_.has_body; }

 private:
  // An unread or half-read body leaves consumed_ false; its remaining bytes would otherwise be
  // parsed as the next request.
  Session& session_;
  http::request_parser<http::empty_body>& head_;
  const HttpServerRequest& request_;
  bool attempted_ = false;
  bool consumed_ = false;
};

// Copies the head into strings of its own, because reading the body later moves the parser's
// contents away.
HttpServerRequest request_from_head(const http::request<http::empty_body>& head,
                                    const http::request_parser<http::empty_body>& parser,
                                    const tcp::endpoint& peer) {
  HttpServerRequest r;
  r.method = std::string(head.method_string());
  r.target = std::string(head.target());
  r.version = head.version();
  r.headers.reserve(8);
  for (const auto& field : head) {
    r.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  auto address = peer.address();
  // An IPv4 client on a dual-stack socket shows up as a v4-mapped IPv6 address. Unwrapping it
  // gives the usual dotted text and lets is_loopback() recognise IPv4 loopback, which the IPv6
  // test does not.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  r.peer_address = address.to_string();
  r.peer_is_loopback = address.is_loopback();
  if (const auto length = parser.content_length()) r.content_length = *length;
  // A chunked request counts as having a body even if it turns out empty, since its final chunk
  // still has to be read off the connection. A Content-Length of 0 counts as none.
  r.has_body = parser.chunked() || (r.content_length && *r.content_length > 0);
  return r;
}

// A reply the server makes on its own (malformed requests, oversized heads).
awaitable<void> write_plain(beast::tcp_stream& stream, http::status status,
                            std::chrono::milliseconds deadline) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(http::obsolete_reason(status));
  res.keep_alive(false);
  res.prepare_payload();
  stream.expires_after(deadline);
  auto op = http::async_write(stream, res, kUse);
  // A failed write needs no handling: the callers end the connection either way.
  auto [ec, n] = co_await std::move(op);
  (void)ec;
  (void)n;
}

// The file's range in pieces; each piece has the write deadline of its own. A
// file that ends early ends the connection (its length was announced).
awaitable<bool> write_file_body(beast::tcp_stream& stream, const HttpFileBody& file,
                                std::chrono::milliseconds deadline) {
  // At least one byte, since a piece size of zero would make pread return 0 and look like the end
  // of the file. As an example, 150000 bytes in pieces of 65536 go out as 65536, 65536 and 18928.
  std::vector<char> piece(std::max<std::size_t>(file.piece(), 1));
  std::uint64_t position = file.offset();
  std::uint64_t left = file.length();
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    // Reads at an explicit position, so the descriptor's own file offset is neither used nor
    // moved.
    const ssize_t got = ::pread(file.fd(), piece.data(), want, static_cast<off_t>(position));
    if (got <= 0) co_return false;
    const auto count = static_cast<std::size_t>(got);
    // Renewed for every piece, so a large file may take much longer than one deadline as long as
    // the client keeps accepting data.
    stream.expires_after(deadline);
    auto op = asio::async_write(stream, asio::buffer(piece.data(), count), kUse);
    auto [ec, n] = co_await std::move(op);
    (void)n;
    if (ec) co_return false;
    position += count;
    left -= count;
  }
  co_return true;
}

// Returns true when the whole reply went out. A string body has one deadline for head and body
// together, whereas a file body renews it piece by piece.
awaitable<bool> write_response(beast::tcp_stream& stream, HttpServerResponse response,
                               bool head_only, unsigned version, bool keep_alive,
                               std::chrono::milliseconds deadline) {
  const auto status = static_cast<http::status>(response.status);
  stream.expires_after(deadline);
  if (head_only || response.file) {
    http::response<http::empty_body> res{status, version};
    for (auto& field : response.headers) res.insert(field.name, field.value);
    // A HEAD reply announces the length the body would have had, although none follows. Set after
    // the handler's fields, this replaces a Content-Length among them.
    res.content_length(response.file ? response.file->length() : response.body.size());
    res.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> sr{res};
    auto op = http::async_write_header(stream, sr, kUse);
    auto [ec, n] = co_await std::move(op);
    (void)n;
    if (ec) co_return false;
    if (head_only) co_return true;
    co_return co_await write_file_body(stream, *response.file, deadline);
  }
  http::response<http::string_body> res{status, version};
  for (auto& field : response.headers) res.insert(field.name, field.value);
  res.body() = std::move(response.body);
  res.keep_alive(keep_alive);
  // Must follow the body assignment, because it derives Content-Length from the body's size.
  res.prepare_payload();
  auto op = http::async_write(stream, res, kUse);
  auto [ec, n] = co_await std::move(op);
  (void)n;
  co_return !ec;
}

// One request on the connection. False when the connection must end.
awaitable<bool> serve_one(Session& s) {
  const HttpServerLimits& limits = s.server->limits;
  // Covers the head and also the body, since BodyReader sets no deadline of its own;
  // write_response sets the next one.
  s.stream.expires_after(limits.read_deadline);
  http::request_parser<http::empty_body> head;
  head.header_limit(static_cast<std::uint32_t>(limits.header_limit));
  // The body's limit is the handler's to choose when it reads the body.
  head.body_limit(std::numeric_limits<std::uint64_t>::max());
  {
    auto op = http::async_read_header(s.stream, s.buffer, head, kUse);
    auto [ec, n] = co_await std::move(op);
    (void)n;
    if (ec == http::error::header_limit) {
      co_await write_plain(s.stream, http::status::request_header_fields_too_large,
                           limits.write_deadline);
      co_return false;
    }
    // The client went away, was too slow or the server cancelled the read: there is nobody to
    // answer, so the connection ends without a reply. Other parse errors below get a 400.
    if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
        ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      co_return false;
    }
    if (ec) {
      co_await write_plain(s.stream, http::status::bad_request, limits.write_deadline);
      co_return false;
    }
  }
  beast::error_code peer_ec;
  // If the peer has already gone, this yields an unspecified address, which does not count as
  // loopback.
  const auto peer = s.stream.socket().remote_endpoint(peer_ec);
  const HttpServerRequest request = request_from_head(head.get(), head, peer);
  // Both values are taken before the handler runs, because reading the body moves out of head.
  const bool head_only = head.get().method() == http::verb::head;
  const bool wants_keep_alive = head.get().keep_alive();

  BodyReader body(s, head, request);
  HttpServerResponse response;
  bool handled = true;
  try {
    response = co_await s.server->handler(request, body);
  } catch (const std::exception& e) {
    log::error(kTarget, fmt::format("http_server: handler failed: {}", e.what()));
    handled = false;
  }
  // Starts from a fresh response, so nothing half-built by the handler is sent. The connection may
  // still be kept if the body was read to its end.
  if (!handled) {
    response = HttpServerResponse{};
    response.status = 500;
  }
  // Keeping the connection takes the client's wish, a fully consumed body and a server that is not
  // stopping. The result also goes into the reply, so the client learns that the connection will
  // close.
  const bool keep_alive = wants_keep_alive && body.stream_in_step() && !s.server->stopping.load();
  const bool written = co_await write_response(s.stream, std::move(response), head_only,
                                               request.version, keep_alive, limits.write_deadline);
  co_return written&& keep_alive;
}

// Half-closes, then reads and drops what the client still sends (a body the
// handler refused, say) for a moment: closing with unread bytes would send a
// reset, which can destroy the reply before the client has read it.
awaitable<void> close_gracefully(Session& s) {
  beast::error_code ignored;
  s.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Set once before the loop, so it bounds the whole drain and not each read.
  s.stream.expires_after(kLingerTime);
  std::array<char, 16384> scratch{};
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto op = s.stream.async_read_some(asio::buffer(scratch), kUse);
    auto [ec, n] = co_await std::move(op);
    if (ec || n == 0) break;
    dropped += n;
  }
  s.stream.socket().close(ignored);
}

awaitable<void> run_session(std::shared_ptr<Session> s) {
  const HttpServerLimits limits = s->server->limits;
  for (;;) {
    // Bytes left over from the last read mean a pipelined request has already begun, so the idle
    // wait is skipped.
    if (s->buffer.size() == 0) {
      // Waiting for a request: the idle deadline, and a stop closes us here.
      s->idle = true;
      // Checked after idle is set. A stop sweep that ran while the session was busy skipped it,
      // and this check catches that case; a later sweep finds it idle and cancels the read.
      if (s->server->stopping.load()) break;
      s->stream.expires_after(limits.idle_deadline);
      auto space = s->buffer.prepare(kFirstReadSize);
      auto op = s->stream.async_read_some(space, kUse);
      auto [ec, n] = co_await std::move(op);
      if (ec || n == 0) break;
      s->buffer.commit(n);
    }
    // From here on neither eviction nor the first stop sweep closes the connection.
    s->idle = false;
    bool more = false;
    try {
      more = co_await serve_one(*s);
    } catch (const std::exception& e) {
      log::warn(kTarget, fmt::format("http_server: connection failed: {}", e.what()));
    }
    if (!more) break;
  }
  co_await close_gracefully(*s);
  // Comes last, so a stopping server is not reported finished while this connection is still
  // draining, unless the stop deadline has cleared the map.
  s->server->remove_session(s->id);
}

awaitable<void> accept_loop(std::shared_ptr<HttpServer::Impl> server) {
  for (;;) {
    // The accepted socket is bound to this new strand, which becomes the executor of the session's
    // stream.
    auto executor = asio::make_strand(server->io);
    auto op = server->acceptor.async_accept(executor, kUse);
    auto [ec, socket] = co_await std::move(op);
    // Tested before ec, because stop() closes the acceptor and the pending accept then fails; that
    // is the normal way out, not something to log or retry.
    if (server->stopping.load() || !server->acceptor.is_open()) break;
    if (ec) {
      log::warn(kTarget, fmt::format("http_server: accept failed: {}", ec.message()));
      // Out of descriptors and the like: give the system a moment.
      asio::steady_timer pause(server->strand, std::chrono::milliseconds(50));
      auto wait = pause.async_wait(kUse);
      auto [wait_ec] = co_await std::move(wait);
      (void)wait_ec;
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket), server);
    session->peer = session->stream.socket().remote_endpoint(ignored).address();
    // The newcomer is not in the map yet, so admit() counts just the others. No other connection
    // can slip in before add_session, as this loop is the sole caller of both.
    if (!server->admit(session)) {
      log::warn(kTarget, fmt::format("http_server: connection refused: too many open "
                                     "connections, none idle (peer {})",
                                     session->peer.to_string()));
      session->stream.socket().close(ignored);
      continue;
    }
    server->add_session(session, session->id);
    if (server->stopping.load()) {
      // The stop has already swept the sessions; this one goes at once.
      beast::error_code e;
      session->stream.socket().close(e);
      server->remove_session(session->id);
      continue;
    }
    // The coroutine's shared_ptr parameter keeps the session alive; the map holds a weak
    // reference.
    asio::co_spawn(session->stream.get_executor(), run_session(session), asio::detached);
  }
  std::lock_guard lk(server->mutex);
  server->accepting = false;
  server->finish_if_idle_locked();
}

}  // namespace

void HttpServer::Impl::add_session(const std::shared_ptr<Session>& s, std::uint64_t& id) {
  std::lock_guard lk(mutex);
  id = next_id++;
  sessions.emplace(id, s);
}

// Applies the per-peer bound first, then the total. Victims are marked under the lock but closed
// after it. With bounds of 3 in total and 2 per peer, and idle sessions 1 and 2 from A and 3 from
// B, a new one from A evicts 1; that leaves a total of 2, so nobody else has to go.
bool HttpServer::Impl::admit(const std::shared_ptr<Session>& s) {
  std::vector<std::shared_ptr<Session>> to_close;
  {
    std::lock_guard lk(mutex);
    std::size_t total = 0;
    std::size_t from_peer = 0;
    std::shared_ptr<Session> oldest_idle;
    std::shared_ptr<Session> oldest_idle_of_peer;
    // The map is ordered by id, so the first idle one found waited longest.
    for (const auto& [id, weak] : sessions) {
      auto live = weak.lock();
      if (!live || live->evicted.load()) continue;
      ++total;
      const bool same_peer = live->peer == s->peer;
      if (same_peer) ++from_peer;
      if (!live->idle.load()) continue;
      if (!oldest_idle) oldest_idle = live;
      if (same_peer && !oldest_idle_of_peer) oldest_idle_of_peer = live;
    }
    if (from_peer >= limits.max_connections_per_peer) {
      if (!oldest_idle_of_peer) return false;
      oldest_idle_of_peer->evicted.store(true);
      to_close.push_back(oldest_idle_of_peer);
      --total;
      // This session is already leaving and cannot free a second slot.
      if (oldest_idle == oldest_idle_of_peer) oldest_idle.reset();
    }
    if (total >= limits.max_connections) {
      // Empty either because nothing is idle or because the peer step took the oldest one; the
      // second pass finds the next idle session that is not yet marked.
      if (!oldest_idle) {
        for (const auto& [id, weak] : sessions) {
          auto live = weak.lock();
          if (live && !live->evicted.load() && live->idle.load()) {
            oldest_idle = live;
            break;
          }
        }
      }
      if (!oldest_idle) {
        // The newcomer is refused, so the peer's session marked above stays open and must count
        // again.
        for (auto& closing : to_close) closing->evicted.store(false);
        return false;
      }
      oldest_idle->evicted.store(true);
      to_close.push_back(oldest_idle);
    }
  }
  for (auto& closing : to_close) closing->evict();
  return true;
}

void HttpServer::Impl::remove_session(std::uint64_t id) {
  std::lock_guard lk(mutex);
  sessions.erase(id);
  finish_if_idle_locked();
}

// Called wherever one of its conditions may have become true; finished makes sure done is set
// once.
void HttpServer::Impl::finish_if_idle_locked() {
  if (finished || accepting || !sessions.empty() || !stopping.load()) return;
  finished = true;
  done.set(true);
}

void HttpServer::Impl::close_all(bool only_idle) {
  // Strong references are gathered under the lock so that the sessions stay alive while the
  // closures are posted without it.
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lk(mutex);
    for (auto& [id, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->close_from_stop(only_idle);
  if (only_idle) return;
  // A handler still busy at the deadline (an engine call, say) finishes on its
  // own; its connection is closed under it and the server counts as stopped.
  std::lock_guard lk(mutex);
  // Sessions still running call remove_session later; erasing a missing id does nothing, and
  // finished is already set by then or gets set when the accept loop ends.
  sessions.clear();
  finish_if_idle_locked();
}

// ---------------------------------------------------------------------------

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  stop();
}

// The socket already listens when this returns, so clients can connect and queue in the kernel
// before start() accepts them. Failures come back as the system's message.
std::expected<std::shared_ptr<HttpServer>, std::string> HttpServer::bind(asio::io_context& io,
                                                                         const std::string& address,
                                                                         std::uint16_t port,
                                                                         HttpRequestHandler handler,
                                                                         HttpServerLimits limits) {
  auto impl = std::make_shared<Impl>(io, std::move(handler), limits);
  beast::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(ec.message());
  const tcp::endpoint endpoint(ip, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return std::unexpected(ec.message());
  // Lets a restarted server bind while old connections linger in TIME_WAIT;
  // Linux still refuses a port that another socket listens on.
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return std::unexpected(ec.message());
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  // Asked of the socket because port 0 lets the system choose one.
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(ec.message());
  return std::make_shared<HttpServer>(std::move(impl));
}

std::uint16_t HttpServer::port() const {
  return impl_->port;
}

void HttpServer::start() {
  {
    std::lock_guard lk(impl_->mutex);
    // Makes a repeated start() harmless, so there is one accept loop at most, and refuses to start
    // once stop() was called.
    if (impl_->accepting || impl_->stopping.load()) return;
    impl_->accepting = true;
  }
  asio::co_spawn(impl_->strand, accept_loop(impl_), asio::detached);
}

void HttpServer::stop() {
  // The first caller does the work; later calls, the destructor's included, return at once.
  if (impl_->stopping.exchange(true)) return;
  // The posted work holds the Impl and not this object, which may be in its destructor right now.
  // The io_context must still run for the shutdown to happen.
  auto impl = impl_;
  asio::post(impl->strand, [impl] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->close_all(/*only_idle=*/true);
    // Whatever is still busy at the deadline is cut off.
    impl->stop_timer =
        std::make_unique<asio::steady_timer>(impl->strand, impl->limits.stop_deadline);
    impl->stop_timer->async_wait([impl](const beast::error_code& ec) {
      // A cancelled timer reports an error, so the forced sweep is skipped when wait_stopped() has
      // called it off.
      if (!ec) impl->close_all(/*only_idle=*/false);
    });
    std::lock_guard lk(impl->mutex);
    // Needed when the server was never started and has no sessions: no loop or session would be
    // left to trigger the finish.
    impl->finish_if_idle_locked();
  });
}

awaitable<void> HttpServer::wait_stopped() {
  auto receiver = impl_->done.subscribe();
  co_await receiver.wait_stopped();
  // The stop timer holds the server; it is no longer needed.
  auto impl = impl_;
  asio::post(impl->strand, [impl] {
    if (impl->stop_timer) impl->stop_timer->cancel();
  });
}

bool HttpServer::stopped() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->finished;
}

// Includes connections that are being evicted or drained until they remove themselves. After the
// stop deadline it is 0 even if a handler is still running.
std::size_t HttpServer::connection_count() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->sessions.size();
}

}  // namespace kestrune::net
