#pragma once
// A small HTTP/1.1 server for local APIs, on the program's run time: every
// connection on a strand of its own, keep-alive, explicit limits and deadlines
// set where the parser is built, and a graceful stop with a deadline.
//
//   auto server = net::HttpServer::bind(io, "127.0.0.1", 0, handler);
//   (*server)->start();
//   ...
//   (*server)->stop();                    // no new connections; requests in progress finish
//   co_await (*server)->wait_stopped();   // at most stop_deadline later
//
// The handler sees the request head first and reads the body only when it
// wants it (`body.read(limit)`), so a request refused on its headers never
// makes the server read or buffer its body; such a connection is closed after
// the reply instead of being kept alive.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime.h"

namespace kestrune::net {

struct HttpField {
  std::string name;
  std::string value;
};

// One request head as received.
struct HttpServerRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent
  unsigned version = 11;
  std::vector<HttpField> headers;  // in the order received
  std::string peer_address;        // "127.0.0.1", "::1", ...
  bool peer_is_loopback = false;
  // Whether a body follows the head (a Content-Length above 0, or chunked).
  bool has_body = false;
  std::optional<std::uint64_t> content_length;

  // The target without its query.
  [[nodiscard]] std::string_view path() const;
  // The first value of a header, names compared without regard to ASCII case.
  [[nodiscard]] const std::string* header(std::string_view name) const;
};

// A body read from an open file in pieces as it is sent, never whole. It owns
// the descriptor.
class HttpFileBody {
 public:
  HttpFileBody(int fd, std::uint64_t offset, std::uint64_t length, std::size_t piece)
      : fd_(fd), offset_(offset), length_(length), piece_(piece) {}
  ~HttpFileBody();
  HttpFileBody(const HttpFileBody&) = delete;
  HttpFileBody& operator=(const HttpFileBody&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  [[nodiscard]] std::uint64_t length() const { return length_; }
  [[nodiscard]] std::size_t piece() const { return piece_; }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::size_t piece_;
};

struct HttpServerResponse {
  unsigned status = 200;
  std::vector<HttpField> headers;  // Content-Length and Connection are the server's
  std::string body;
  // When set, the body is this file's range instead of `body`.
  std::shared_ptr<HttpFileBody> file;

  void set_header(std::string name, std::string value);
};

enum class BodyReadError { TooLarge, Failed };

class HttpBodyReader {
 public:
  virtual ~HttpBodyReader() = default;
  // Reads the whole body, at most `limit` bytes (answers "100 Continue" first
  // when the client waits for it). Call it once.
  [[nodiscard]] virtual awaitable<std::expected<std::string, BodyReadError>> read(
      std::size_t limit) = 0;
};

using HttpRequestHandler =
    std::function<awaitable<HttpServerResponse>(const HttpServerRequest&, HttpBodyReader&)>;

struct HttpServerLimits {
  std::size_t header_limit = 16 * 1024;
  // From the first byte of a request to the end of its body.
  std::chrono::milliseconds read_deadline{10'000};
  // A connection waiting for the first byte of its next request.
  std::chrono::milliseconds idle_deadline{30'000};
  std::chrono::milliseconds write_deadline{10'000};
  // How long a stop waits for requests in progress before closing them.
  std::chrono::milliseconds stop_deadline{2'000};
  // Open connections, in all and from one peer address. A connection over
  // either bound takes the place of the longest-waiting idle one (of that
  // peer, for the second); with none idle it is closed at once. So a client
  // that opens connections and sends nothing can never crowd others out,
  // nor use up the program's descriptors.
  std::size_t max_connections = 128;
  std::size_t max_connections_per_peer = 96;
};

class HttpServer {
 public:
  // Binds a listener on address:port (0 lets the system pick). The error is
  // the system's text.
  [[nodiscard]] static std::expected<std::shared_ptr<HttpServer>, std::string> bind(
      asio::io_context& io, const std::string& address, std::uint16_t port,
      HttpRequestHandler handler, HttpServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port actually bound.
  [[nodiscard]] std::uint16_t port() const;
  void start();
  // Stops accepting and closes idle connections; busy ones close after their
  // reply, and every connection left at the stop deadline is closed. Idempotent.
  void stop();
  // Until the listener is closed and the last connection has ended.
  [[nodiscard]] awaitable<void> wait_stopped();
  [[nodiscard]] bool stopped() const;
  [[nodiscard]] std::size_t connection_count() const;

  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrune::net
