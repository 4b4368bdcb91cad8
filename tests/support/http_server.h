#pragma once
// A local HTTP/1.1 server for tests: listens on 127.0.0.1 with a port the
// system picks, runs on its own threads, serves the routes a test registers and
// records every request it receives. Keep-alive and single byte ranges work, so
// aria2c can download from it (segmented and resumed downloads included).
//
//   testing::HttpServer server;
//   server.serve_bytes("/file.bin", std::string(4096, 'x'));
//   server.serve_status("/missing", 404);
//   server.serve_bytes("/slow.bin", body, {.bytes_per_second = 8192});
//   auto url = server.url("/file.bin");   // "http://127.0.0.1:PORT/file.bin"
//
// Paths are matched exactly, without the query. An unknown path answers 404.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::testing {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct HttpRequestRecord {
  std::size_t connection = 0;  // 1-based number of the TCP connection it came on
  std::string method;
  std::string target;      // as sent: origin form ("/a?b"), or absolute form through the proxy
  std::string path;        // target without query (and without scheme and authority)
  std::string version;     // "HTTP/1.1"
  HttpHeaderList headers;  // in the order received, names as sent
  std::string body;

  // First value of a header, compared without regard to ASCII case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct BasicAuth {
  std::string user;
  std::string password;
  std::string realm = "kestrune-test";
};

// How a resource is answered. Every field has a sensible default.
struct ResourceOptions {
  unsigned status = 200;
  std::string content_type = "application/octet-stream";
  // Raw bytes of a Content-Disposition header (sent as given, even non-ASCII).
  std::optional<std::string> content_disposition;
  HttpHeaderList headers;  // further response headers, sent as given
  // Without the right Authorization the answer is 401 with WWW-Authenticate.
  std::optional<BasicAuth> auth;
  bool accept_ranges = true;  // honour "Range: bytes=..." (single ranges)
  bool chunked = false;       // chunked transfer coding instead of Content-Length
  // Announce this Content-Length whatever the body holds (the body is cut or
  // padded with 'x' to match; the client is expected to give up early).
  std::optional<std::uint64_t> declared_length;
  std::uint64_t bytes_per_second = 0;       // 0: as fast as the socket takes it
  std::chrono::milliseconds head_delay{0};  // wait before sending the status line
};

// A reply computed by a test's own handler.
struct HttpReply {
  unsigned status = 200;
  HttpHeaderList headers;
  std::string body;
};
using HttpHandler = std::function<HttpReply(const HttpRequestRecord&)>;

class HttpServer {
 public:
  // Binds 127.0.0.1:`port` (0: the system picks one) and starts serving at
  // once. Throws when it cannot bind.
  explicit HttpServer(unsigned threads = 2, std::uint16_t port = 0);
  // Closes the listener and every open connection, then joins its threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:PORT"
  [[nodiscard]] std::string base_url() const;
  // base_url() + path
  [[nodiscard]] std::string url(std::string_view path) const;

  // --- routes (a later registration of the same path replaces the earlier) ---
  void serve_bytes(std::string path, std::string body, ResourceOptions options = {});
  // The file is read when a request comes, so a test may change it in between.
  void serve_file(std::string path, std::filesystem::path file, ResourceOptions options = {});
  // Rate-limited body, so a download stays active for a while.
  void serve_slow(std::string path, std::string body, std::uint64_t bytes_per_second,
                  ResourceOptions options = {});
  // A body that never ends ('x' bytes): chunked by default, or close-delimited
  // with chunked=false, or with a Content-Length when declared_length is set.
  void serve_endless(std::string path, ResourceOptions options = {.chunked = true});
  // Announces `length` in Content-Length and then streams 'x' bytes.
  void serve_declared_length(std::string path, std::uint64_t length, ResourceOptions options = {});
  // A status with a short body; the default body is the reason phrase.
  void serve_status(std::string path, unsigned status, std::optional<std::string> body = {});
  void redirect(std::string path, std::string location, unsigned status = 302);
  // `prefix`/1 -> `prefix`/2 -> ... -> `prefix`/hops -> final_location.
  // Returns the first path ("prefix/1"); `hops` redirects are needed to arrive.
  std::string redirect_chain(std::string prefix, int hops, std::string final_location,
                             unsigned status = 302);
  void handle(std::string path, HttpHandler handler);
  void remove(const std::string& path);

  // Forward proxy: requests in absolute form ("GET http://127.0.0.1:P/x") are
  // recorded and relayed to that address. Only loopback destinations are
  // relayed; others answer 502. Off by default.
  void enable_forward_proxy(bool on = true);

  // --- what was received ---
  [[nodiscard]] std::vector<HttpRequestRecord> requests() const;
  [[nodiscard]] std::vector<HttpRequestRecord> requests_for(std::string_view path) const;
  [[nodiscard]] std::size_t request_count(std::string_view path) const;
  [[nodiscard]] std::size_t connection_count() const;
  // Waits (bounded) until `path` has been requested at least `count` times.
  bool wait_for_requests(std::string_view path, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::testing
