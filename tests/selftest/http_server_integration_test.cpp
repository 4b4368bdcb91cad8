// The local test server itself: keep-alive, ranges, redirects, auth, endless
// and lying bodies, the forward proxy, and a real aria2c download from it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>

#include "support/fixtures.h"
#include "support/http_server.h"

namespace kestrune::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// A blocking HTTP/1.1 client on one connection, so keep-alive can be observed.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  // Sends one request and blocks until the whole response is in. Redirects are not followed, so
  // tests can look at each Location themselves.
  http::response<http::string_body> get(
      const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
      http::verb verb = http::verb::get) {
    // 11 stands for HTTP/1.1, where a connection stays open unless one side asks to close it.
    http::request<http::empty_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    http::write(socket_, req);
    http::response_parser<http::string_body> parser;
    // A HEAD response announces a Content-Length but sends no body. Without this the parser would
    // wait for bytes that never come.
    if (verb == http::verb::head) parser.skip(true);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }
  // Reads the head of a response whose body may never end, then `n` body bytes.
  std::pair<http::response_header<>, std::string> head_and_some(const std::string& target,
                                                                std::size_t n) {
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(socket_, req);
    http::response_parser<http::buffer_body> parser;
    // Beast caps response bodies at 8 MB by default, and /huge declares 20,000,000 bytes.
    parser.body_limit(boost::none);
    http::read_header(socket_, buffer_, parser);
    std::string body(n, '\0');
    std::size_t got = 0;
    while (got < n && !parser.is_done()) {
      // Points the parser at the unfilled rest of `body`. The size goes in as the room available
      // and comes back as the room left: with n = 1000 and got = 400 it goes in as 600, and if 350
      // comes back, got becomes 650.
      parser.get().body().data = body.data() + got;
      parser.get().body().size = n - got;
      boost::system::error_code ec;
      http::read_some(socket_, buffer_, parser, ec);
      // need_buffer just means that the supplied space is full, so it is not a failure.
      if (ec && ec != http::error::need_buffer) break;
      got = n - parser.get().body().size;
    }
    // Drops the unfilled tail if the body ended or failed early, so callers can check the size.
    // The connection may still be in the middle of a response and should not be used for another
    // request.
    body.resize(got);
    return {parser.get().base(), body};
  }

 private:
  // Must stay declared before socket_, which is constructed from it and has to be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
  // Lives as long as the connection because a read may take in bytes beyond the current response,
  // and the next read needs them.
  beast::flat_buffer buffer_;
};

TEST(HttpServerTest, KeepsTheConnectionOpenAndRecordsRequests) {
  HttpServer server;
  server.serve_bytes("/a.bin", "hello", {.content_disposition = "attachment; filename=\"a.bin\""});
  Connection c(server.port());
  auto first = c.get("/a.bin?x=1", {{"X-Test", "one"}});
  auto second = c.get("/a.bin");
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "hello");
  EXPECT_EQ(first[http::field::content_length], "5");
  EXPECT_EQ(first[http::field::content_disposition], "attachment; filename=\"a.bin\"");
  EXPECT_EQ(second.body(), "hello");
  // Both requests went over one socket, so a count of 1 shows that the server did not close it in
  // between.
  EXPECT_EQ(server.connection_count(), 1u);
  // Lookup is by path without the query, so "/a.bin?x=1" is found too, while `target` keeps the
  // full text.
  auto records = server.requests_for("/a.bin");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "/a.bin?x=1");
  EXPECT_EQ(records[0].header("x-test"), "one");
  EXPECT_EQ(records[0].method, "GET");
  EXPECT_EQ(records[1].connection, records[0].connection);
}

TEST(HttpServerTest, AnswersSingleByteRanges) {
  HttpServer server;
  server.serve_bytes("/r", "0123456789");
  struct Row {
    std::string range;
    unsigned status;
    std::string body;
    std::string content_range;
  };
  // Both ends of a range are inclusive, and an end past the body is clipped: 5-100 of ten bytes
  // becomes 5-9. "-3" means the last three bytes. A start equal to the size is already out of
  // range and gets 416. Several ranges at once, or a unit other than bytes, get the whole body
  // with status 200.
  const Row rows[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"}, {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},  {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},      {"bytes=0-1,4-5", 200, "0123456789", ""},
      {"items=1-2", 200, "0123456789", ""},
  };
  Connection c(server.port());
  for (const auto& [range, status, body, content_range] : rows) {
    SCOPED_TRACE(range);
    auto res = c.get("/r", {{"Range", range}});
    EXPECT_EQ(res.result_int(), status);
    EXPECT_EQ(res.body(), body);
    // A header that isn't there reads as empty, which is what the 200 rows expect.
    EXPECT_EQ(std::string(res[http::field::content_range]), content_range);
  }
}

TEST(HttpServerTest, ServesStatusesRedirectsAuthAndHandlers) {
  TempDir dir;
  write_file(dir.path() / "f.txt", "file body");
  HttpServer server;
  server.serve_file("/f.txt", dir.path() / "f.txt");
  server.serve_status("/gone", 410);
  // Creates /hop/1 to /hop/3, each pointing to the next and the last to /f.txt, and returns the
  // first path.
  auto first = server.redirect_chain("/hop", 3, "/f.txt");
  // The password has a colon of its own, so only the first colon in the decoded credentials may
  // act as the separator.
  server.serve_bytes("/secret", "s3cret", {.auth = BasicAuth{"user", "pa:ss"}});
  server.handle("/echo", [](const HttpRequestRecord& r) {
    return HttpReply{201, {{"X-Method", r.method}}, r.target};
  });

  Connection c(server.port());
  EXPECT_EQ(c.get("/f.txt").body(), "file body");
  EXPECT_EQ(c.get("/nowhere").result_int(), 404);
  auto gone = c.get("/gone");
  EXPECT_EQ(gone.result_int(), 410);
  EXPECT_EQ(gone.body(), "Gone");
  EXPECT_EQ(first, "/hop/1");
  EXPECT_EQ(c.get("/hop/1")[http::field::location], "/hop/2");
  EXPECT_EQ(c.get("/hop/3")[http::field::location], "/f.txt");
  auto denied = c.get("/secret");
  EXPECT_EQ(denied.result_int(), 401);
  EXPECT_EQ(denied[http::field::www_authenticate], "Basic realm=\"kestrune-test\"");
  // "user:pa:ss" in Base64.
  EXPECT_EQ(c.get("/secret", {{"Authorization", "Basic dXNlcjpwYTpzcw=="}}).body(), "s3cret");
  auto echo = c.get("/echo?q");
  EXPECT_EQ(echo.result_int(), 201);
  EXPECT_EQ(echo.body(), "/echo?q");
  auto head = c.get("/f.txt", {}, http::verb::head);
  EXPECT_EQ(head[http::field::content_length], "9");
  EXPECT_EQ(c.get("/f.txt").body(), "file body");  // connection still usable after HEAD
}

TEST(HttpServerTest, RateLimitedBodiesArriveWhole) {
  HttpServer server;
  std::string body(20'000, 's');
  // A single odd byte makes the offset visible: the one-byte range below returns "!" only if it
  // starts at exactly 12,345.
  body[12'345] = '!';
  server.serve_slow("/slow", body, 200'000);
  // At 400,000 bytes per second, 20,000 bytes take about 0.05 seconds. The test checks content and
  // not timing.
  server.serve_bytes("/slow-chunked", body, {.chunked = true, .bytes_per_second = 400'000});
  Connection c(server.port());
  EXPECT_EQ(c.get("/slow").body(), body);
  EXPECT_EQ(c.get("/slow-chunked").body(), body);
  EXPECT_EQ(c.get("/slow", {{"Range", "bytes=12345-12345"}}).body(), "!");
}

TEST(HttpServerTest, EndlessAndLyingBodiesKeepStreaming) {
  HttpServer server;
  server.serve_endless("/endless");
  server.serve_declared_length("/huge", 20'000'000);
  {
    // The inner scope closes the socket while the body is still being sent, which sets up the
    // check at the end of the test.
    Connection c(server.port());
    auto [head, body] = c.head_and_some("/endless", 200'000);
    EXPECT_EQ(head[http::field::transfer_encoding], "chunked");
    // A full count shows that the read loop stopped because it had enough, not because the stream
    // ended.
    EXPECT_EQ(body.size(), 200'000u);
  }
  {
    Connection c(server.port());
    auto [head, body] = c.head_and_some("/huge", 1000);
    EXPECT_EQ(head[http::field::content_length], "20000000");
    EXPECT_EQ(body, std::string(1000, 'x'));
  }
  // The server survives clients that walk away mid-body.
  Connection c(server.port());
  // The route is added while the server is running and a client is already connected.
  server.serve_bytes("/ok", "ok");
  EXPECT_EQ(c.get("/ok").body(), "ok");
}

TEST(HttpServerTest, ForwardProxyRelaysToLoopbackOrigins) {
  HttpServer origin;
  origin.serve_bytes("/data", "through the proxy");
  HttpServer proxy;
  proxy.enable_forward_proxy();
  Connection c(proxy.port());
  // A full URL as the request target is how a client asks a forward proxy to fetch something.
  auto res = c.get(origin.url("/data"), {{"Proxy-Authorization", "Basic eDp5"}});
  EXPECT_EQ(res.body(), "through the proxy");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, origin.url("/data"));
  EXPECT_EQ(seen[0].path, "/data");
  EXPECT_EQ(seen[0].header("Proxy-Authorization"), "Basic eDp5");
  ASSERT_EQ(origin.request_count("/data"), 1u);
  // The proxy credentials are meant for the proxy alone, so they must not reach the origin.
  EXPECT_FALSE(origin.requests()[0].header("Proxy-Authorization"));
  // The .invalid domain is reserved and has no real hosts, so this checks the failure reply
  // without relying on an outside server.
  EXPECT_EQ(c.get("http://example.invalid/x").result_int(), 502);
}

// aria2c splits the download into ranges over keep-alive connections.
TEST(HttpServerTest, Aria2cDownloadsInSegments) {
  TempDir dir;
  HttpServer server;
  std::string body;
  // 4 MiB leaves room for four splits of 1 MiB. The pattern repeats every 23 bytes, which does not
  // divide 1 MiB, so swapped segments would change the content.
  for (int i = 0; i < 4 * 1024 * 1024; ++i) body.push_back(static_cast<char>('a' + i % 23));
  server.serve_bytes("/big.bin", body,
                     {.content_disposition = "attachment; filename=\"named.bin\""});

  const std::string url = server.url("/big.bin");
  const std::string out_dir = "--dir=" + dir.path().string();
  std::vector<std::string> args = {"aria2c",
                                   "--no-conf=true",
                                   out_dir,
                                   "--split=4",
                                   "--min-split-size=1M",
                                   "--max-connection-per-server=4",
                                   "--allow-overwrite=true",
                                   "--quiet=true",
                                   "--enable-dht=false",
                                   "--file-allocation=none",
                                   url};
  std::vector<char*> argv;
  // The pointers lead into the strings in `args`, which must stay unchanged until execvp has run.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execvp("aria2c", argv.data());
    // Reached only if execvp fails, for instance when aria2c isn't installed. _exit leaves without
    // running the exit handlers copied from the test process, and 127 then fails the exit status
    // check below.
    _exit(127);
  }
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // WNOHANG makes waitpid return 0 while the child is still running, so the loop can watch the
  // deadline.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child so that it does not remain as a zombie.
      waitpid(pid, &status, 0);
      FAIL() << "aria2c did not finish";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The file carries the name from Content-Disposition, not the one in the URL.
  EXPECT_EQ(read_file(dir.path() / "named.bin"), body);
  bool ranged = false;
  for (const auto& r : server.requests_for("/big.bin"))
    ranged = ranged || r.header("Range").has_value();
  // The content alone would also match after one plain download; a Range header on at least one
  // request shows that ranges were used.
  EXPECT_TRUE(ranged);
}

}  // namespace
}  // namespace kestrune::testing
