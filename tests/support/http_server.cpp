/*
 * Runs an HTTP server on loopback that answers each path as the test has set it up. The accept
 * loop starts one session per connection; a session reads a request, records it, and has a
 * Responder find the route and write the reply, going on while the connection can be kept. Routes,
 * records and the connection count sit in one ServerState, which the test's thread and the
 * server's threads share under a mutex.
 */
#include "support/http_server.h"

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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

#include "app/runtime.h"

namespace kestrune::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Awaited operations hand back their error code in a tuple instead of throwing, so a dropped
// connection ends a coroutine through a plain return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A larger request body makes the read fail, and the session then closes without recording or
// answering the request.
constexpr std::size_t kRequestBodyLimit = 16 * 1024 * 1024;
// An origin reply with a larger body turns into a 502 in relay.
constexpr std::size_t kRelayBodyLimit = 64 * 1024 * 1024;
constexpr std::size_t kFastChunk = 64 * 1024;
// Pause between the pieces of a rate-limited body; write_resource derives the piece size from it.
constexpr auto kRateTick = std::chrono::milliseconds(50);

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // tolower is undefined for negative values, which a plain char may hold, hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string reason_phrase(unsigned status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(r.data(), r.size());
}

// --- routes ------------------------------------------------------------------

struct BytesSource {
  std::string body;
};
struct FileSource {
  std::filesystem::path file;
};
// Has no length of its own: without a declared length, its body runs until a write fails.
struct EndlessSource {};
struct StatusRoute {
  unsigned status;
  std::string body;
};
struct RedirectRoute {
  std::string location;
  unsigned status;
};

struct Route {
  // The first three alternatives are streamed by write_resource; the last three are sent whole by
  // write_simple.
  std::variant<BytesSource, FileSource, EndlessSource, StatusRoute, RedirectRoute, HttpHandler>
      kind;
  ResourceOptions options;
};

// Gives the key that routes and records are matched by: "/a?x=1" becomes "/a", and an absolute
// target with no path becomes "/". The leading-slash test keeps a URL inside a query from being
// taken for absolute form.
std::string strip_to_path(std::string_view target) {
  // Absolute form (through a proxy): drop scheme and authority.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find_first_of("?#");
  return std::string(target.substr(0, q));
}

// Standard Base64 of "user:password" for the Basic scheme (RFC 7617).
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  while (i + 2 < in.size()) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, which gives 19,
    // 22, 5, 46 and so "TWFu".
    const auto n = (static_cast<unsigned char>(in[i]) << 16) |
                   (static_cast<unsigned char>(in[i + 1]) << 8) |
                   static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
    i += 3;
  }
  // One or two bytes left over are padded to four symbols: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i + 1 == in.size()) {
    const auto n = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const auto n =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Takes decimal digits only, over the whole text. Signs, spaces, trailing characters ("12a") and
// values beyond 64 bits all give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
enum class RangeResult { None, Satisfiable, Unsatisfiable };

// RFC 9110 14.1.2: one "bytes=" range; several ranges are answered whole.
RangeResult parse_range(std::string_view value, std::uint64_t total, ByteRange& out) {
  constexpr std::string_view kPrefix = "bytes=";
  // Whatever does not parse gives None, and the caller then answers as if there were no Range
  // header.
  if (value.size() < kPrefix.size() || !iequals(value.substr(0, kPrefix.size()), kPrefix)) {
    return RangeResult::None;
  }
  value.remove_prefix(kPrefix.size());
  if (value.find(',') != std::string_view::npos) return RangeResult::None;
  auto dash = value.find('-');
  if (dash == std::string_view::npos) return RangeResult::None;
  auto first_text = value.substr(0, dash);
  auto last_text = value.substr(dash + 1);
  // A suffix range asks for the last bytes: of 100, "-30" gives 70 to 99, and "-500" is cut to 0
  // to 99.
  if (first_text.empty()) {
    auto suffix = parse_u64(last_text);
    if (!suffix) return RangeResult::None;
    // An empty resource has to stop here, because total - 1 would wrap around.
    if (*suffix == 0 || total == 0) return RangeResult::Unsatisfiable;
    out.first = total - std::min(*suffix, total);
    out.last = total - 1;
    return RangeResult::Satisfiable;
  }
  auto first = parse_u64(first_text);
  if (!first) return RangeResult::None;
  // For an empty resource this 0 is never handed out, since any first position is then past the
  // end and returns Unsatisfiable below.
  std::uint64_t last = total == 0 ? 0 : total - 1;
  if (!last_text.empty()) {
    auto l = parse_u64(last_text);
    // The requested end is compared before it is clamped, so "9-5" is None. "90-200" of 100
    // becomes 90 to 99, and "100-" is Unsatisfiable.
    if (!l || *l < *first) return RangeResult::None;
    last = std::min(*l, last);
  }
  if (*first >= total) return RangeResult::Unsatisfiable;
  out.first = *first;
  out.last = last;
  return RangeResult::Satisfiable;
}

}  // namespace

// Ignores the case of the name; when a field was sent more than once, the first one wins.
std::optional<std::string> HttpRequestRecord::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// --- shared state --------------------------------------------------------------

struct ServerState {
  // Guards the routes, the records, the connection count and the proxy flag. It is mutable so that
  // const members can lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::shared_ptr<const Route>, std::less<>> routes;
  std::vector<HttpRequestRecord> records;
  std::size_t connections = 0;
  bool forward_proxy = false;

  // Hands out shared ownership, so a route that is replaced or removed meanwhile stays alive until
  // the reply using it is finished.
  std::shared_ptr<const Route> find(std::string_view path) const {
    std::lock_guard lk(mutex);
    auto it = routes.find(path);
    return it == routes.end() ? nullptr : it->second;
  }
  void record(HttpRequestRecord rec) {
    {
      std::lock_guard lk(mutex);
      records.push_back(std::move(rec));
    }
    // Notifying after the lock is released spares the woken waiter from blocking on it at once.
    changed.notify_all();
  }
};

namespace {

// Writes the replies of one session. It borrows the session's socket and must not outlive it. The
// bool its methods return up to the session tells whether another request may follow on the
// connection.
class Responder {
 public:
  Responder(std::shared_ptr<ServerState> state, tcp::socket& socket)
      : state_(std::move(state)), socket_(socket) {}

  // Answers one request; true when the connection may carry another one.
  asio::awaitable<bool> respond(const HttpRequestRecord& rec, bool keep_alive) {
    // With the proxy off, an absolute target is still served from the routes by its path.
    const bool absolute = !rec.target.empty() && rec.target[0] != '/';
    if (absolute) {
      bool proxy = false;
      {
        // The flag is copied in a scope of its own so that the mutex is not held across a
        // co_await, where the coroutine may resume on another thread.
        std::lock_guard lk(state_->mutex);
        proxy = state_->forward_proxy;
      }
      if (proxy) {
        const bool ok = co_await relay(rec, keep_alive);
        co_return ok;
      }
    }
    auto route = state_->find(rec.path);
    if (!route) {
      const bool ok = co_await write_simple(404, {}, reason_phrase(404), keep_alive, rec);
      co_return ok;
    }
    const auto& opt = route->options;
    // The delay holds back whatever answer follows, a 401 included; an unknown path has already
    // had its 404 without waiting.
    if (opt.head_delay.count() > 0) {
      asio::steady_timer timer(socket_.get_executor(), opt.head_delay);
      co_await timer.async_wait(kTuple);
    }
    if (opt.auth && !authorized(rec, *opt.auth)) {
      HttpHeaderList h{{"WWW-Authenticate", "Basic realm=\"" + opt.auth->realm + "\""}};
      const bool ok = co_await write_simple(401, h, reason_phrase(401), keep_alive, rec);
      co_return ok;
    }
    if (const auto* s = std::get_if<StatusRoute>(&route->kind)) {
      const bool ok = co_await write_simple(s->status, opt.headers, s->body, keep_alive, rec);
      co_return ok;
    }
    if (const auto* r = std::get_if<RedirectRoute>(&route->kind)) {
      HttpHeaderList h{{"Location", r->location}};
      const bool ok = co_await write_simple(r->status, h, {}, keep_alive, rec);
      co_return ok;
    }
    if (const auto* fn = std::get_if<HttpHandler>(&route->kind)) {
      // The handler runs on a server thread with the state mutex free, so it may call the server's
      // own methods. With several threads, handlers for different connections can run at the same
      // time, and a slow one keeps its thread busy.
      HttpReply reply = (*fn)(rec);
      const bool ok =
          co_await write_simple(reply.status, reply.headers, reply.body, keep_alive, rec);
      co_return ok;
    }
    const bool ok = co_await write_resource(*route, rec, keep_alive);
    co_return ok;
  }

 private:
  static bool authorized(const HttpRequestRecord& rec, const BasicAuth& auth) {
    auto value = rec.header("Authorization");
    // The whole value is compared, so the scheme must be spelled exactly "Basic" and be followed
    // by one space.
    return value && *value == "Basic " + base64(auth.user + ":" + auth.password);
  }

  static std::string status_line(unsigned status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  }

  asio::awaitable<bool> write_all(std::string_view bytes) {
    auto [ec, n] =
        co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kTuple);
    co_return !ec;
  }

  // Sends head and body in a single write. For HEAD the body is left out, but Content-Length still
  // gives the size it would have.
  asio::awaitable<bool> write_simple(unsigned status, const HttpHeaderList& headers,
                                     std::string_view body, bool keep_alive,
                                     const HttpRequestRecord& rec) {
    std::string head = status_line(status);
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += "Content-Type: text/plain\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    if (rec.method != "HEAD") head.append(body);
    const bool ok = co_await write_all(head);
    // A failed write and an announced close both end the session.
    co_return ok&& keep_alive;
  }

  // Bytes of the body from `offset`, at most `n`; 'x' beyond the real content.
  static std::string read_source(const Route& route, std::uint64_t offset, std::size_t n) {
    if (const auto* b = std::get_if<BytesSource>(&route.kind)) {
      std::string out;
      // substr throws when the offset is past the end, hence the check. Filling up to n keeps the
      // bytes sent equal to the length promised: "abc" with a declared length of 5 goes out as
      // "abcxx".
      if (offset < b->body.size()) out = b->body.substr(offset, n);
      out.resize(n, 'x');
      return out;
    }
    if (const auto* f = std::get_if<FileSource>(&route.kind)) {
      std::string out(n, '\0');
      // The file is opened anew for each piece, so no handle stays open between writes.
      std::ifstream in(f->file, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offset));
      in.read(out.data(), static_cast<std::streamsize>(n));
      // A file that has shrunk or vanished since its size was taken yields fewer bytes than asked,
      // or none; the rest is filled so that Content-Length still holds.
      auto got = std::max<std::streamsize>(0, in.gcount());
      std::fill(out.begin() + got, out.end(), 'x');
      return out;
    }
    return std::string(n, 'x');
  }

  asio::awaitable<bool> write_resource(const Route& route, const HttpRequestRecord& rec,
                                       bool keep_alive) {
    const auto& opt = route.options;
    // Real length of the content, when it has one.
    std::optional<std::uint64_t> total;
    if (const auto* b = std::get_if<BytesSource>(&route.kind)) total = b->body.size();
    if (const auto* f = std::get_if<FileSource>(&route.kind)) {
      std::error_code ec;
      // The size is taken per request, so a file rewritten between requests is served at its
      // current length, and a missing one gives 404.
      auto size = std::filesystem::file_size(f->file, ec);
      if (ec) {
        const bool ok = co_await write_simple(404, {}, reason_phrase(404), keep_alive, rec);
        co_return ok;
      }
      total = size;
    }

    unsigned status = opt.status;
    std::uint64_t offset = 0;
    // Bytes to send: a length, or none for an endless body.
    std::optional<std::uint64_t> length = opt.declared_length ? opt.declared_length : total;
    std::optional<std::string> content_range;
    // A range needs the real total, so a declared length or a chunked body switches ranges off and
    // the Range header is ignored.
    const bool ranges = opt.accept_ranges && total && !opt.declared_length && !opt.chunked;
    // A route set to another status keeps it; only a 200 can turn into 206 or 416.
    if (ranges && status == 200) {
      if (auto range_header = rec.header("Range")) {
        ByteRange range;
        switch (parse_range(*range_header, *total, range)) {
          case RangeResult::None:
            break;
          case RangeResult::Unsatisfiable: {
            HttpHeaderList h{{"Content-Range", "bytes */" + std::to_string(*total)}};
            const bool ok = co_await write_simple(416, h, {}, keep_alive, rec);
            co_return ok;
          }
          case RangeResult::Satisfiable:
            status = 206;
            offset = range.first;
            // Both ends are inclusive, hence the + 1: 70 to 99 is 30 bytes.
            length = range.last - range.first + 1;
            content_range = "bytes " + std::to_string(range.first) + "-" +
                            std::to_string(range.last) + "/" + std::to_string(*total);
            break;
        }
      }
    }

    const bool chunked = opt.chunked;
    // With neither chunks nor a length, only closing the connection can mark the end of the body,
    // so it cannot be reused.
    const bool close_delimited = !chunked && !length;
    const bool keep = keep_alive && !close_delimited;

    std::string head = status_line(status);
    head += "Content-Type: " + opt.content_type + "\r\n";
    if (ranges) head += "Accept-Ranges: bytes\r\n";
    if (content_range) head += "Content-Range: " + *content_range + "\r\n";
    if (opt.content_disposition)
      head += "Content-Disposition: " + *opt.content_disposition + "\r\n";
    for (const auto& [k, v] : opt.headers) head += k + ": " + v + "\r\n";
    // Chunked framing takes the place of Content-Length in the head, though a known length still
    // bounds the loop below.
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (length) {
      head += "Content-Length: " + std::to_string(*length) + "\r\n";
    }
    if (!keep) head += "Connection: close\r\n";
    head += "\r\n";
    const bool head_ok = co_await write_all(head);
    if (!head_ok) co_return false;
    // HEAD gets the same head as GET would, then stops before the body.
    if (rec.method == "HEAD") co_return keep;

    // One piece goes out per tick: at 100000 bytes per second that is 100000 * 50 / 1000 = 5000
    // bytes. Rates below 20 would round down to 0, so the minimum of 1 keeps the loop moving.
    const std::size_t chunk = opt.bytes_per_second == 0
                                  ? kFastChunk
                                  : static_cast<std::size_t>(std::max<std::uint64_t>(
                                        1, opt.bytes_per_second * kRateTick.count() / 1000));
    std::uint64_t sent = 0;
    asio::steady_timer timer(socket_.get_executor());
    for (;;) {
      std::size_t n = chunk;
      if (length) {
        // Tested before anything is written, because an empty piece in a chunked body would read
        // as its end.
        if (sent >= *length) break;
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *length - sent));
      }
      std::string data = read_source(route, offset + sent, n);
      if (chunked) {
        char size_hex[32];
        auto [p, ec] = std::to_chars(size_hex, size_hex + sizeof size_hex, n, 16);
        (void)ec;
        // A chunk is its size in hex, a line break, the data and another line break; a full
        // 65536-byte piece starts with "10000".
        data = std::string(size_hex, p) + "\r\n" + data + "\r\n";
      }
      const bool ok = co_await write_all(data);
      // For an endless body this is the way out of the loop, taken once the client has gone.
      if (!ok) co_return false;
      sent += n;
      // The pause follows the last piece too, so the session waits one more tick before it ends
      // the body or reads the next request.
      if (opt.bytes_per_second != 0) {
        timer.expires_after(kRateTick);
        co_await timer.async_wait(kTuple);
      }
    }
    if (chunked) {
      // The zero-size chunk ends the body; without it a client on a kept connection would go on
      // waiting.
      const bool ok = co_await write_all("0\r\n\r\n");
      if (!ok) co_return false;
    }
    co_return keep;
  }

  // Forward proxy: relays one absolute-form request to a loopback origin.
  asio::awaitable<bool> relay(const HttpRequestRecord& rec, bool keep_alive) {
    std::string_view target = rec.target;
    constexpr std::string_view kHttp = "http://";
    // Also turns away targets such as "*", which respond takes for absolute form because they lack
    // a leading slash.
    if (target.size() < kHttp.size() || !iequals(target.substr(0, kHttp.size()), kHttp)) {
      const bool ok = co_await write_simple(400, {}, "absolute http URL expected", keep_alive, rec);
      co_return ok;
    }
    target.remove_prefix(kHttp.size());
    auto slash = target.find('/');
    std::string_view authority = target.substr(0, slash);
    // When the URL has no path, the authority is all that remains and the origin is asked for "/".
    std::string origin_target =
        slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
    std::string_view host = authority;
    std::uint16_t port = 80;
    // The last colon splits off the port, so "localhost:8080" gives host "localhost" and port
    // 8080. A closing bracket at the end means an IPv6 host without a port, whose colons are its
    // own. Testing for npos first keeps back() away from an empty authority.
    if (auto colon = authority.rfind(':');
        colon != std::string_view::npos && authority.back() != ']') {
      host = authority.substr(0, colon);
      auto p = parse_u64(authority.substr(colon + 1));
      // The range is checked before the cast below, which would otherwise cut a larger number down
      // to some other port.
      if (!p || *p > 65535) {
        const bool ok = co_await write_simple(400, {}, "bad port", keep_alive, rec);
        co_return ok;
      }
      port = static_cast<std::uint16_t>(*p);
    }
    asio::ip::address address;
    // Hosts are matched as text, with no name lookup, so nothing is relayed off this machine.
    // Other spellings of a loopback address get the 502 as well.
    if (host == "127.0.0.1" || iequals(host, "localhost")) {
      address = asio::ip::address_v4::loopback();
    } else if (host == "[::1]") {
      address = asio::ip::address_v6::loopback();
    } else {
      const bool ok = co_await write_simple(502, {}, "only loopback destinations", keep_alive, rec);
      co_return ok;
    }

    tcp::socket upstream(socket_.get_executor());
    auto [cec] = co_await upstream.async_connect(tcp::endpoint(address, port), kTuple);
    if (cec) {
      const bool ok = co_await write_simple(502, {}, "connect failed", keep_alive, rec);
      co_return ok;
    }
    http::request<http::string_body> out;
    out.method_string(rec.method);
    out.target(origin_target);
    out.version(11);
    for (const auto& [k, v] : rec.headers) {
      // These fields concern the hop between client and proxy, or the framing of the body as it
      // arrived; the framing is worked out again below.
      if (iequals(k, "Proxy-Authorization") || iequals(k, "Proxy-Connection") ||
          iequals(k, "Connection") || iequals(k, "Content-Length") ||
          iequals(k, "Transfer-Encoding")) {
        continue;
      }
      // insert, unlike set, keeps repeated fields with the same name.
      out.insert(k, v);
    }
    // Each relayed request has its own upstream connection, so the origin is told to close it
    // after one reply.
    out.set(http::field::connection, "close");
    out.body() = rec.body;
    // Sets Content-Length from the recorded body, from which any chunk framing has already been
    // removed.
    out.prepare_payload();
    auto [wec, wn] = co_await http::async_write(upstream, out, kTuple);
    if (wec) {
      const bool ok = co_await write_simple(502, {}, "upstream write failed", keep_alive, rec);
      co_return ok;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kRelayBodyLimit);
    // A reply to HEAD may announce a length with no body behind it; without skip the parser would
    // wait for bytes that never come.
    if (rec.method == "HEAD") parser.skip(true);
    auto [rec_ec, rn] = co_await http::async_read(upstream, buffer, parser, kTuple);
    if (rec_ec) {
      const bool ok = co_await write_simple(502, {}, "upstream read failed", keep_alive, rec);
      co_return ok;
    }
    auto res = parser.release();
    const bool head = rec.method == "HEAD";
    const auto upstream_length = res[http::field::content_length];
    // The origin's Connection field covers only its own hop; keep_alive below writes the one meant
    // for the client.
    res.erase(http::field::connection);
    // The body has been read whole and without its chunk framing, so this field no longer
    // describes it.
    res.erase(http::field::transfer_encoding);
    res.keep_alive(keep_alive);
    if (head) {
      // The body is empty here, so the origin's own length is passed on instead of one computed
      // from it.
      if (!upstream_length.empty()) res.set(http::field::content_length, upstream_length);
    } else {
      res.prepare_payload();
    }
    http::serializer<false, http::string_body> sr(res);
    // In split mode the serializer stops after the header, so no body bytes follow.
    if (head) sr.split(true);
    boost::system::error_code ec;
    if (head) {
      std::tie(ec, std::ignore) = co_await http::async_write_header(socket_, sr, kTuple);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(socket_, sr, kTuple);
    }
    co_return !ec && keep_alive;
  }

  std::shared_ptr<ServerState> state_;
  tcp::socket& socket_;
};

// Keeps the request exactly as received: header fields in their order, names
// as sent (beast::http::fields would group repeated names).
class RecordingParser final : public http::basic_parser<true> {
 public:
  // Filled in by the callbacks below while the message is read; session moves it out when the read
  // is done.
  HttpRequestRecord record;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    record.method = std::string(method);
    record.target = std::string(target);
    record.path = strip_to_path(record.target);
    record.version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  }
  // Pure virtual in the base, so it has to exist, though a request parser does not call it.
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    record.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    record.body.append(body.data(), body.size());
    // The parser moves on by the count returned here, so the whole piece is reported as taken.
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    // Chunked bodies arrive here and are joined without their framing, so a record looks the same
    // whichever way the body was sent.
    record.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// Serves the requests of one connection in turn. The coroutine owns its socket and a share of the
// state, so it does not depend on the accept loop.
asio::awaitable<void> session(std::shared_ptr<ServerState> state, tcp::socket socket,
                              std::size_t connection) {
  // Kept across rounds, because a read may already take in the start of the next request, which
  // the next parser must see first.
  beast::flat_buffer buffer;
  Responder responder(state, socket);
  for (;;) {
    // A parser handles one message, so each round needs a new one.
    RecordingParser parser;
    parser.body_limit(kRequestBodyLimit);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
    // Reached when the client closes, and also for a malformed or oversized request, which gets no
    // reply.
    if (ec) break;
    // Only the record is moved out; the parser keeps its own state, so keep_alive can still be
    // asked below.
    HttpRequestRecord rec = std::move(parser.record);
    rec.connection = connection;
    const bool keep_alive = parser.keep_alive();
    // Recorded before the reply is written, so a client that has its answer can rely on the
    // request being in requests().
    state->record(rec);
    const bool again = co_await responder.respond(rec, keep_alive);
    if (!again) break;
  }
  boost::system::error_code ignored;
  // Marks the end of a body that has no length, before the socket is closed.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> state, tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      // A closed acceptor ends the loop; after other errors it goes on accepting.
      if (!acceptor.is_open()) co_return;
      continue;
    }
    std::size_t id = 0;
    {
      std::lock_guard lk(state->mutex);
      // Ids start at 1, and each equals the number of connections accepted so far.
      id = ++state->connections;
    }
    // Lets the small pieces of a slow body go out at once instead of being gathered; a failure to
    // set it is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    // Taken before the call below, whose arguments move the socket away in an unspecified order.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(state, std::move(socket), id), asio::detached);
  }
}

}  // namespace

// --- the server -----------------------------------------------------------------

struct HttpServer::Impl {
  // Declared first and so destroyed last, since the acceptor needs its io_context to the end.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
  std::vector<std::thread> threads;
  std::uint16_t port = 0;

  void add(std::string path, Route route) {
    std::lock_guard lk(state->mutex);
    // Serving a path again replaces its route; requests already being answered keep the old one.
    state->routes[std::move(path)] = std::make_shared<const Route>(std::move(route));
  }
};

HttpServer::HttpServer(unsigned threads, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  impl_->acceptor.open(ep.protocol());
  // Has to be set before bind to have an effect; it allows a fixed port to be bound again soon
  // after an earlier server used it.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // For port 0 the kernel picks the number, so it is read back from the bound socket.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the threads start, because run() returns at once when there is no work.
  asio::co_spawn(impl_->io, accept_loop(impl_->state, impl_->acceptor), asio::detached);
  // At least one thread runs, even when 0 is asked for.
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
  }
}

HttpServer::~HttpServer() {
  // stop() makes every run() return without waiting for open sessions. The threads are joined
  // before the acceptor is closed, as the accept loop uses it on them.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  // Destroying the io_context destroys the suspended sessions and their sockets.
}

std::uint16_t HttpServer::port() const {
  return impl_->port;
}
std::string HttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}
std::string HttpServer::url(std::string_view path) const {
  return base_url() + std::string(path);
}

void HttpServer::serve_bytes(std::string path, std::string body, ResourceOptions options) {
  impl_->add(std::move(path), Route{BytesSource{std::move(body)}, std::move(options)});
}

void HttpServer::serve_file(std::string path, std::filesystem::path file, ResourceOptions options) {
  impl_->add(std::move(path), Route{FileSource{std::move(file)}, std::move(options)});
}

void HttpServer::serve_slow(std::string path, std::string body, std::uint64_t bytes_per_second,
                            ResourceOptions options) {
  // The argument replaces any rate already in the options.
  options.bytes_per_second = bytes_per_second;
  serve_bytes(std::move(path), std::move(body), std::move(options));
}

void HttpServer::serve_endless(std::string path, ResourceOptions options) {
  impl_->add(std::move(path), Route{EndlessSource{}, std::move(options)});
}

void HttpServer::serve_declared_length(std::string path, std::uint64_t length,
                                       ResourceOptions options) {
  // The body is filler up to this length. Chunked is cleared so that the length appears in the
  // head.
  options.declared_length = length;
  options.chunked = false;
  serve_endless(std::move(path), std::move(options));
}

void HttpServer::serve_status(std::string path, unsigned status, std::optional<std::string> body) {
  // Without a body the reason phrase is sent, so a 404 reads "Not Found".
  std::string text = body ? std::move(*body) : reason_phrase(status);
  impl_->add(std::move(path), Route{StatusRoute{status, std::move(text)}, {}});
}

void HttpServer::redirect(std::string path, std::string location, unsigned status) {
  impl_->add(std::move(path), Route{RedirectRoute{std::move(location), status}, {}});
}

// With prefix "/r" and 3 hops, /r/1 leads to /r/2, that to /r/3, and that to final_location. hops
// must be at least 1, or the path returned gets no route from this call.
std::string HttpServer::redirect_chain(std::string prefix, int hops, std::string final_location,
                                       unsigned status) {
  for (int i = 1; i <= hops; ++i) {
    std::string next = i == hops ? final_location : prefix + "/" + std::to_string(i + 1);
    redirect(prefix + "/" + std::to_string(i), std::move(next), status);
  }
  return prefix + "/1";
}

void HttpServer::handle(std::string path, HttpHandler handler) {
  impl_->add(std::move(path), Route{std::move(handler), {}});
}

// Later requests for the path get a 404; removing an unknown path does nothing.
void HttpServer::remove(const std::string& path) {
  std::lock_guard lk(impl_->state->mutex);
  impl_->state->routes.erase(path);
}

void HttpServer::enable_forward_proxy(bool on) {
  std::lock_guard lk(impl_->state->mutex);
  impl_->state->forward_proxy = on;
}

// Returns a copy, so the caller can go through it while further requests arrive.
std::vector<HttpRequestRecord> HttpServer::requests() const {
  std::lock_guard lk(impl_->state->mutex);
  return impl_->state->records;
}

std::vector<HttpRequestRecord> HttpServer::requests_for(std::string_view path) const {
  std::lock_guard lk(impl_->state->mutex);
  std::vector<HttpRequestRecord> out;
  for (const auto& r : impl_->state->records) {
    // Records hold the path without its query, so `path` must be given without one too.
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t HttpServer::request_count(std::string_view path) const {
  std::lock_guard lk(impl_->state->mutex);
  return static_cast<std::size_t>(std::ranges::count_if(
      impl_->state->records, [&](const HttpRequestRecord& r) { return r.path == path; }));
}

std::size_t HttpServer::connection_count() const {
  std::lock_guard lk(impl_->state->mutex);
  return impl_->state->connections;
}

bool HttpServer::wait_for_requests(std::string_view path, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->state->mutex);
  // The condition is tested before waiting and counts all records since the last clear, so
  // requests that came before the call count as well. Returns false if the timeout passes first.
  return impl_->state->changed.wait_for(lk, timeout, [&] {
    return static_cast<std::size_t>(std::ranges::count_if(
               impl_->state->records,
               [&](const HttpRequestRecord& r) { return r.path == path; })) >= count;
  });
}

// The connection count is left alone, so later connections go on with the next id.
void HttpServer::clear_requests() {
  std::lock_guard lk(impl_->state->mutex);
  impl_->state->records.clear();
}

}  // namespace kestrune::testing
