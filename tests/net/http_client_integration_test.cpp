// The HTTP client against the local test server: real sockets on 127.0.0.1.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/log.h"
#include "app/runtime.h"
#include "net/http_client.h"
#include "net/proxy_settings.h"
#include "support/captured_log.h"
#include "support/http_server.h"

namespace kestrune::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::ResourceOptions;

// Builds with the given settings, or with the defaults when called without any. A failed build is
// reported here, so the tests can use the client directly.
HttpClient make_client(HttpClientBuilder builder = {}) {
  auto client = builder.build();
  EXPECT_TRUE(client);
  return *client;
}

// A loopback port nothing listens on.
std::uint16_t dead_port() {
  // Port 0 makes the system pick a free port. The acceptor closes when the function returns, so a
  // connection to that number is then refused.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// Sets proxy variables for one test and restores them afterwards.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& value) {
    for (const char* name : kNames) setenv(name, value.c_str(), 1);
    for (const char* name : kNoProxy) unsetenv(name);
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  static constexpr const char* kNoProxy[] = {"no_proxy", "NO_PROXY"};
};

// A repeated name, another header between its two values and an empty value must all reach the
// server in the order given, so the list cannot be kept as a map.
TEST(HttpClientTest, FetchesBodyHeadAndSendsHeadersInOrder) {
  HttpServer server;
  // The file name holds the single byte E9, which is not valid UTF-8. The client has to hand
  // header values back byte for byte.
  server.serve_bytes("/file.bin", "payload",
                     {.content_disposition = "attachment; filename=\"r\xe9sum\xe9.pdf\""});
  auto client = make_client();
  HttpRequest request{.url = server.url("/file.bin?x=1")};
  request.headers = {{"X-One", "1"}, {"Cookie", "a=b"}, {"X-One", "2"}, {"X-Empty", ""}};
  auto res = client.send(request);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->head.status, 200u);
  EXPECT_TRUE(res->head.is_success());
  EXPECT_EQ(res->body, "payload");
  EXPECT_TRUE(res->body_read);
  EXPECT_EQ(res->head.content_length, 7u);
  EXPECT_EQ(res->head.url, server.url("/file.bin?x=1"));
  // Asked for in lower case here and in mixed case in StopsAfterTheHeadWithoutReadingTheBody: the
  // lookup ignores case.
  EXPECT_EQ(res->head.header("content-disposition"), "attachment; filename=\"r\xe9sum\xe9.pdf\"");

  auto seen = server.requests_for("/file.bin");
  ASSERT_EQ(seen.size(), 1u);
  // Filtered because the HTTP library adds headers of its own, such as Host.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& h : seen[0].headers) {
    if (h.first.starts_with("X-") || h.first == "Cookie") ours.push_back(h);
  }
  EXPECT_EQ(ours, (HeaderList{{"X-One", "1"}, {"Cookie", "a=b"}, {"X-One", "2"}, {"X-Empty", ""}}));
  EXPECT_FALSE(seen[0].header("User-Agent")) << "no User-Agent unless one is set";
}

// The line break in the Cookie value would otherwise start a new header line. The error names the
// header but does not repeat its value, and a URL that cannot be parsed is left out of the text.
TEST(HttpClientTest, RefusesBadHeadersAndUrlsBeforeSending) {
  HttpServer server;
  server.serve_bytes("/x", "x");
  auto client = make_client();
  struct Row {
    HttpRequest request;
    std::string text;
  };
  const Row rows[] = {
      {{.url = server.url("/x"), .headers = {{"Bad Name", "v"}}},
       "error sending request for url (" + server.url("/x") + "): invalid HTTP header name"},
      {{.url = server.url("/x"), .headers = {{"Cookie", "a\nb"}}},
       "error sending request for url (" + server.url("/x") +
           "): invalid value for HTTP header `Cookie`"},
      {{.url = "file-name.iso"}, "error sending request: invalid URL: relative URL without a base"},
      {{.url = "ftp://127.0.0.1/x"},
       "error sending request for url (ftp://127.0.0.1/x): URL scheme is not allowed"},
  };
  for (const auto& [request, text] : rows) {
    SCOPED_TRACE(request.url);
    auto res = client.send(request);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::InvalidRequest);
    EXPECT_EQ(res.error().text(), text);
  }
  // No request arrived, so the refusals came from the client and not from the server.
  EXPECT_EQ(server.request_count("/x"), 0u);
}

TEST(HttpClientTest, SendsBasicCredentialsFromTheUrlButNeverShowsThem) {
  HttpServer server;
  server.serve_bytes("/secret", "ok", {.auth = testing::BasicAuth{"user", "pw"}});
  auto client = make_client();
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  auto res = client.send({.url = "http://user:pw@" + authority + "/secret"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");

  // The capture starts after the successful request, so the single line expected below belongs to
  // the refused one.
  testing::CapturedLog log;
  auto refused =
      make_client({.timeout = 2s})
          .send({.url = "http://user:pw@127.0.0.1:" + std::to_string(dead_port()) + "/"});
  ASSERT_FALSE(refused);
  // The URL carries the password here too, so both the error text and the logged url field have to
  // drop it.
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect);
  EXPECT_EQ(refused.error().text().find("pw"), std::string::npos) << refused.error().text();
  // libcurl's error reaches the log under the HTTP client's area, without the credentials.
  auto lines = log.with_message("curl:transfer-failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, "curl");
  EXPECT_EQ(lines[0].field("code"), std::to_string(CURLE_COULDNT_CONNECT));
  EXPECT_EQ(lines[0].field("url")->find("pw"), std::string::npos) << *lines[0].field("url");
}

// The cap counts redirects followed, not requests: with a cap of five, a chain of five arrives and
// a chain of six fails.
TEST(HttpClientTest, FollowsRedirectsUpToTheCap) {
  HttpServer server;
  server.serve_bytes("/final.bin", "arrived");
  const auto five = server.redirect_chain("/five", 5, "/final.bin");
  const auto six = server.redirect_chain("/six", 6, "/final.bin", 301);
  auto capped = make_client({.max_redirects = 5});

  auto ok = capped.send({.url = server.url(five)});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "arrived");
  EXPECT_EQ(ok->head.url, server.url("/final.bin"));

  auto too_many = capped.send({.url = server.url(six)});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, HttpErrorKind::TooManyRedirects);
  EXPECT_TRUE(too_many.error().text().starts_with("error sending request for url (" +
                                                  server.url(six) + "): "));
  // One request comes from the chain of five. The chain of six was stopped before it reached the
  // target.
  EXPECT_EQ(server.request_count("/final.bin"), 1u);

  // The client's default allows ten.
  auto by_default = make_client().send({.url = server.url(six)});
  ASSERT_TRUE(by_default);
  EXPECT_EQ(by_default->body, "arrived");

  // With following turned off, the redirect is a normal result: status 302 and a Location pointing
  // at the second hop.
  auto not_following = make_client({.follow_redirects = false}).send({.url = server.url(five)});
  ASSERT_TRUE(not_following);
  EXPECT_EQ(not_following->head.status, 302u);
  EXPECT_EQ(not_following->head.header("Location"), "/five/2");
}

// An error status is a successful send, and the caller decides what it means. By default its body
// is not read, which body_read tells apart from a body that was empty; BodyMode::Always fetches
// it.
TEST(HttpClientTest, ErrorStatusesComeBackWithTheirReasonPhrase) {
  HttpServer server;
  server.serve_status("/missing", 404, "no such thing");
  auto client = make_client();
  auto res = client.send({.url = server.url("/missing")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->head.status, 404u);
  EXPECT_FALSE(res->body_read);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(status_text(res->head.status), "404 Not Found");
  // from_status words the error by class: 4xx is a client error, 5xx a server error, and others
  // such as 304 get neither word. An empty URL leaves out the "for url" part.
  const auto error = HttpError::from_status(res->head.status, server.url("/missing"));
  EXPECT_EQ(error.text_without_url(), "HTTP status client error (404 Not Found)");
  EXPECT_EQ(error.text(),
            "HTTP status client error (404 Not Found) for url (" + server.url("/missing") + ")");
  EXPECT_EQ(HttpError::from_status(503, "").text(),
            "HTTP status server error (503 Service Unavailable)");
  EXPECT_EQ(HttpError::from_status(304, "").text(), "HTTP status (304 Not Modified)");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");

  auto always = client.send({.url = server.url("/missing")}, {.body = BodyMode::Always});
  ASSERT_TRUE(always);
  EXPECT_EQ(always->body, "no such thing");
}

// The same 300 ms limit is hit in two phases. /slow sends its head and then trickles the body,
// while /late holds its head back for 3 seconds. head_received tells them apart, and the error
// text follows it: reading the body or sending the request.
TEST(HttpClientTest, TimeoutCoversTheWholeRequest) {
  HttpServer server;
  server.serve_slow("/slow", std::string(100'000, 's'), 2'000);
  server.serve_bytes("/late", "x", {.head_delay = 3s});
  auto client = make_client({.timeout = 300ms});

  auto slow = client.send({.url = server.url("/slow")});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, HttpErrorKind::Timeout);
  EXPECT_TRUE(slow.error().head_received);
  EXPECT_TRUE(slow.error().text().starts_with("error reading response body for url ("));

  auto late = client.send({.url = server.url("/late")});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, HttpErrorKind::Timeout);
  EXPECT_FALSE(late.error().head_received);
  EXPECT_TRUE(late.error().text_without_url().starts_with("error sending request: "));
}

// There are two ways over the limit. A declared length is judged from the head, before any body is
// read; without one, the bytes are counted as they come in.
TEST(HttpClientTest, BodyLimitAppliesToDeclaredAndReceivedLengths) {
  constexpr std::uint64_t kLimit = 16 * 1024 * 1024;
  HttpServer server;
  server.serve_endless("/endless");
  server.serve_declared_length("/huge", 20'000'000);
  server.serve_bytes("/exact", std::string(1000, 'e'));
  server.serve_bytes("/over-chunked", std::string(1001, 'o'), {.chunked = true});
  auto client = make_client({.timeout = 20s});

  auto endless = client.send({.url = server.url("/endless")}, {.max_body_bytes = kLimit});
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().kind, HttpErrorKind::BodyTooLarge);
  // No length was declared, so the excess shows once more than 16777216 bytes have been counted.
  EXPECT_GT(endless.error().body_bytes, kLimit);
  EXPECT_FALSE(endless.error().declared_length);

  auto huge = client.send({.url = server.url("/huge")}, {.max_body_bytes = kLimit});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, HttpErrorKind::BodyTooLarge);
  // 20000000 is above 16777216, so the transfer ends with no body bytes taken.
  EXPECT_EQ(huge.error().declared_length, 20'000'000u);
  EXPECT_EQ(huge.error().body_bytes, 0u);

  // The limit is inclusive: 1000 bytes pass with a limit of 1000, and 1001 do not. The larger body
  // is chunked so that it has to be caught by counting rather than by its declared length.
  auto exact = client.send({.url = server.url("/exact")}, {.max_body_bytes = 1000});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 1000u);
  auto over = client.send({.url = server.url("/over-chunked")}, {.max_body_bytes = 1000});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, HttpErrorKind::BodyTooLarge);
  EXPECT_EQ(over.error().body_bytes, 1001u);

  // A 404 with a huge declared length is reported as the status, body unread.
  server.serve_declared_length("/huge-404", 20'000'000, {.status = 404});
  auto status_first = client.send({.url = server.url("/huge-404")}, {.max_body_bytes = kLimit});
  ASSERT_TRUE(status_first);
  EXPECT_EQ(status_first->head.status, 404u);
}

// The stream has no end, so a client that tried to read it would run into the 10 second timeout
// instead of returning a result.
TEST(HttpClientTest, StopsAfterTheHeadWithoutReadingTheBody) {
  HttpServer server;
  server.serve_endless("/stream", {.content_disposition = "inline; filename=live.ts",
                                   .chunked = true,
                                   .bytes_per_second = 100});
  const auto first = server.redirect_chain("/hop", 3, "/stream");
  auto client = make_client({.timeout = 10s, .max_redirects = 5});
  auto res = client.send({.url = server.url(first)}, {.body = BodyMode::Never});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->head.status, 200u);
  EXPECT_EQ(res->head.url, server.url("/stream"));
  EXPECT_EQ(res->head.header("Content-Disposition"), "inline; filename=live.ts");
  EXPECT_FALSE(res->body_read);

  // on_head sees the final head once and may stop there too.
  int heads = 0;
  // Three redirects precede the stream, yet the callback runs once, with status 200: the heads of
  // the hops are not shown to it. Stopping from the callback is a success, unlike refusing a
  // chunk.
  auto stopped =
      client.send({.url = server.url(first)}, {.on_head = [&](const HttpResponseHead& h) {
                    ++heads;
                    EXPECT_EQ(h.status, 200u);
                    return HeadDecision::Stop;
                  }});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(heads, 1);
}

// With a chunk callback the body goes there and the result's own body stays empty, so a large
// download need not be held in memory.
TEST(HttpClientTest, StreamsChunksToTheReceiver) {
  HttpServer server;
  std::string body(300'000, 'c');
  server.serve_bytes("/pkg", body);
  auto client = make_client();
  std::uint64_t total = 0;
  std::optional<std::uint64_t> announced;
  HttpReceive receive;
  receive.on_head = [&](const HttpResponseHead& h) {
    announced = h.content_length;
    return HeadDecision::Continue;
  };
  receive.on_chunk = [&](std::string_view chunk) {
    total += chunk.size();
    return true;
  };
  auto res = client.send({.url = server.url("/pkg")}, receive);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(total, body.size());
  EXPECT_EQ(announced, body.size());

  // Returning false ends the transfer, and the caller gets the same Cancelled kind as from a
  // cancel token. The head callback set above stays in place for this second request.
  receive.on_chunk = [](std::string_view) { return false; };
  auto refused = client.send({.url = server.url("/pkg")}, receive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Cancelled);
}

// send blocks this thread, so the cancel has to come from another one.
TEST(HttpClientTest, CancelStopsARunningTransfer) {
  HttpServer server;
  server.serve_slow("/slow", std::string(1'000'000, 's'), 1'000);
  auto client = make_client({.timeout = 60s});
  HttpCancel cancel;
  std::thread canceller([&] {
    // Waiting until the server has seen the request makes sure that a running transfer is
    // cancelled, not one that has yet to start.
    server.wait_for_requests("/slow", 1);
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto res = client.send({.url = server.url("/slow")}, {.cancel = cancel});
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Cancelled);
  // 30 seconds is half the client's timeout, so the end cannot have come from the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  // A token cancelled beforehand never sends anything.
  auto again = client.send({.url = server.url("/slow")}, {.cancel = cancel});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(server.request_count("/slow"), 1u);
}

// First shows that the asynchronous path delivers a body, then that abandoning it stops the
// transfer.
TEST(HttpClientTest, LosingARaceCancelsTheAsyncTransfer) {
  using namespace boost::asio::experimental::awaitable_operators;
  HttpServer server;
  server.serve_slow("/slow", std::string(1'000'000, 's'), 1'000);
  server.serve_bytes("/quick", "quick");
  Runtime runtime(2, 2);
  auto client = make_client({.timeout = 60s});

  // Requests are built as locals: g++ 12 mishandles aggregate temporaries
  // inside a co_await expression.
  auto quick = runtime.block_on([&]() -> awaitable<HttpClient::Result> {
    HttpRequest request{.url = server.url("/quick")};
    auto result = co_await client.send_async(runtime, std::move(request));
    co_return result;
  });
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "quick");

  const auto started = std::chrono::steady_clock::now();
  // The lambda captures by reference, which works because block_on does not return before the
  // coroutine has finished.
  auto winner = runtime.block_on([&]() -> awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    HttpRequest request{.url = server.url("/slow")};
    auto transfer = client.send_async(runtime, std::move(request));
    // The || operator cancels the loser and waits for it to finish before it resumes. The result
    // is a variant whose index names the winner: 0 for the transfer, 1 for the timer.
    auto result = co_await (std::move(transfer) || timer.async_wait(asio::use_awaitable));
    co_return result.index();
  });
  EXPECT_EQ(winner, 1u);
  // Since the loser is waited for, a transfer that ignored the cancellation would hold this up
  // towards its 60 second timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  runtime.shutdown();
}

// The variables point at a dead port, so a request that obeyed them would fail to connect. A body
// that arrives proves that they were ignored.
TEST(HttpClientTest, BlankProxyIgnoresTheProxyEnvironment) {
  HttpServer server;
  server.serve_bytes("/direct", "direct");
  ProxyEnvironment env("http://127.0.0.1:" + std::to_string(dead_port()));

  // Control: plain curl honours http_proxy, so the variable really is in force.
  {
    CURL* raw = curl_easy_init();
    const std::string url = server.url("/direct");
    curl_easy_setopt(raw, CURLOPT_URL, url.c_str());
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning s * n tells curl that the data was consumed.
    curl_easy_setopt(
        raw, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    EXPECT_EQ(curl_easy_perform(raw), CURLE_COULDNT_CONNECT);
    curl_easy_cleanup(raw);
  }

  // Absent, empty and whitespace-only settings all count as blank. The builder then holds no
  // proxy, and the client must not fall back to the environment.
  for (std::optional<std::string_view> blank :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
        std::optional<std::string_view>{" \t\n"}}) {
    auto builder = build_proxied_http_client({.timeout = 5s}, blank, "test");
    EXPECT_FALSE(builder.proxy);
    auto res = make_client(builder).send({.url = server.url("/direct")});
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "direct");
  }
}

// Two servers tell the routes apart: the proxy records what it relays, and the origin counts what
// reaches it.
TEST(HttpClientTest, ConfiguredProxyCarriesEveryRequest) {
  HttpServer origin;
  origin.serve_bytes("/data", "via proxy");
  HttpServer proxy;
  proxy.enable_forward_proxy();
  const std::string proxy_authority = "127.0.0.1:" + std::to_string(proxy.port());

  // host:port without a scheme is an http proxy.
  auto plain = make_client(build_proxied_http_client({.timeout = 5s}, proxy_authority, "test"));
  auto res = plain.send({.url = origin.url("/data")});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "via proxy");
  auto relayed = proxy.requests();
  ASSERT_EQ(relayed.size(), 1u);
  // The target is the full URL rather than a path, which is the form a request takes when it is
  // sent to a forward proxy.
  EXPECT_EQ(relayed[0].target, origin.url("/data"));
  EXPECT_FALSE(relayed[0].header("Proxy-Authorization"));

  // Credentials in the proxy URL become proxy credentials (percent-decoded).
  proxy.clear_requests();
  // The user name is us@er and the password p:ss. Unescaped, their @ and : could be read as
  // separators of the URL, so they are percent-encoded there and have to be decoded before the
  // header is made.
  auto with_user = make_client(build_proxied_http_client(
      {.timeout = 5s}, "http://us%40er:p%3Ass@" + proxy_authority, "test"));
  ASSERT_TRUE(with_user.send({.url = origin.url("/data")}));
  relayed = proxy.requests();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].header("Proxy-Authorization"), "Basic dXNAZXI6cDpzcw==");

  // A SOCKS proxy that is not there fails the request instead of going direct.
  auto socks = make_client(build_proxied_http_client(
      {.timeout = 5s}, "socks5://127.0.0.1:" + std::to_string(dead_port()), "test"));
  auto failed = socks.send({.url = origin.url("/data")});
  ASSERT_FALSE(failed);
  // The two requests relayed above make up this count; the one through the missing SOCKS proxy
  // added none.
  EXPECT_EQ(origin.request_count("/data"), 2u);
}

// The space in the host makes the text unusable as a URL. The builder is left without a proxy and
// the request still succeeds, so the warning is what tells the user about the bad setting.
TEST(HttpClientTest, UnusableProxyTextIsLoggedAndTheRequestGoesDirect) {
  HttpServer server;
  server.serve_bytes("/list", "rules");
  testing::CapturedLog capture(log::Level::Warn);
  auto builder = build_proxied_http_client({.timeout = 5s}, "proxy host:3128", "bt-peer-blocklist");
  EXPECT_FALSE(builder.proxy);
  auto res = make_client(builder).send({.url = server.url("/list")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "rules");
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) lines.push_back(r.target + " | " + r.message);
  // The whole list is compared, so a second warning from building or sending would fail the test.
  // The message starts with the label passed to build_proxied_http_client, which shows whose proxy
  // setting was bad.
  EXPECT_EQ(lines,
            std::vector<std::string>{
                "kestrune_lib::commands::http_client | bt-peer-blocklist: invalid proxy config: "
                "relative URL without a base"});
}

}  // namespace
}  // namespace kestrune::net
