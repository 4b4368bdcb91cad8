// The local HTTP API's router over real HTTP: a server on 127.0.0.1 with a
// port the system picks, byte-exact requests from plain sockets.

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "net/http_server.h"
#include "services/config/store.h"
#include "services/http_api/http_test_client.h"
#include "services/http_api/router.h"
#include "services/http_routes/access.h"
#include "services/http_routes/state.h"
#include "services/tasks/task_service.h"
#include "support/captured_log.h"
#include "support/eventually.h"
#include "support/fixtures.h"
#include "support/scripted_engine.h"

namespace kestrune::http_api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Headers;
using testing::http_call;
using testing::RawConnection;
using testing::Reply;

const std::string kExt = "chrome-extension://abcdefghijklmnop";
// An owned string, so that table rows can cut it short or add to it.
const std::string kClient(kClientIdentification);

// A media route for the limit tests: answers the size of the body it read.
awaitable<net::HttpServerResponse> echo_size(RouteContext& context) {
  auto body = co_await read_route_body(context);
  // The error of a failed read is itself a response, such as the 413 for a body over the limit,
  // and goes out unchanged.
  if (!body) co_return std::move(body.error());
  co_return json_response(200, std::to_string(body->size()));
}

// Counts the process's open descriptors through Linux's /proc. The directory being read holds a
// descriptor of its own, which is in every count and so cancels out when two counts are compared.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// Each test starts the server itself through serve(), so it can choose limits or install a task
// service first. The HTTP client blocks the test's thread while the server answers from another
// one.
class RouterTest : public testing::AppTest {
 protected:
  RouterTest() {
    // The callback reads phase_ whenever it is asked, so a test can change the engine phase while
    // the server runs.
    state_ = &app_->emplace<HttpApiState>([this](App&) { return phase_.load(); });
    // Starts with no secret stored; until a test sets one, requests pass without an Authorization
    // header.
    set_preferences(json::object());
  }
  // The server's state refers to app_ and, through the phase callback, to this fixture, so it has
  // to stop before either is destroyed.
  ~RouterTest() override { stop(); }

  void set_preferences(json preferences) {
    auto store = config::open_store(*app_, config::kConfigStore);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(store.has_value()) << store.error();
    (*store)->set("preferences", std::move(preferences));
  }

  // Has to come before call() or any RawConnection on port_, which is 0 until the server is bound.
  // The extra route given here is reached as /media/v2/assets/{id}.
  void serve(net::HttpServerLimits limits = {}) {
    auto shared = std::make_shared<HttpApiShared>(HttpApiShared{*app_, false});
    std::vector<Route> media{{"POST", "/assets/{id}", &echo_size}};
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    auto bound = net::HttpServer::bind(runtime_->io_context(), "127.0.0.1", 0,
                                       build_http_api_router(shared, std::move(media)), limits);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    server_ = *bound;
    server_->start();
    port_ = server_->port();
  }
  void stop() {
    // Covers a test that never served, or whose bind failed, and makes a second stop() harmless.
    if (!server_) return;
    server_->stop();
    // Waits for the shutdown to finish before the fixture lets go of its reference to the server.
    run(server_->wait_stopped());
    server_.reset();
  }

  Reply call(std::string_view method, std::string_view target, Headers headers = {},
             std::string_view body = {}) {
    return http_call(port_, method, target, std::move(headers), body);
  }

  HttpApiState* state_ = nullptr;
  // Atomic because the test's thread writes it while the server's side reads it. AccessTest below
  // lists what the codes mean for clients.
  std::atomic<std::uint8_t> phase_{0};
  std::shared_ptr<net::HttpServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(RouterTest, StatusRoutesAnswerWithoutTokenOrClientHeader) {
  serve();
  // Stored while the server is already running. Both status routes must still answer, though no
  // Authorization header is sent.
  set_preferences({{"extensionApiSecret", "s3cret"}});
  phase_ = 2;
  const Reply ping = call("GET", "/ping", {{"Origin", kExt}});
  EXPECT_EQ(ping.status, 200u);
  // Compared as text rather than parsed, so the order of the keys and the absence of spaces are
  // part of the check.
  EXPECT_EQ(ping.body, std::string(R"({"product":"kestrune","status":"ok","version":")") +
                           KESTRUNE_VERSION + "\"}");
  EXPECT_EQ(ping.header("content-type"), "application/json");
  EXPECT_EQ(ping.header("cache-control"), "no-store");
  EXPECT_EQ(ping.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(ping.header("vary"),
            "origin, access-control-request-method, access-control-request-headers");
  EXPECT_EQ(ping.header("access-control-allow-origin"), kExt);

  const Reply version = call("GET", "/version");
  EXPECT_EQ(version.status, 200u);
  EXPECT_EQ(version.body,
            std::string(R"({"app":")") + KESTRUNE_VERSION + R"(","engine":"starting"})");
  // The same server now reports another phase: 2 gave "starting", 6 gives "running", so the phase
  // is read afresh for each request.
  phase_ = 6;
  EXPECT_EQ(json::parse(call("GET", "/version").body)["engine"], "running");
}

// The path prefix alone picks the method and header lists: even paths with no route get them, with
// status 200. An origin that is not accepted shows only in the missing
// access-control-allow-origin.
TEST_F(RouterTest, PreflightsCarryTheCorsHeadersOfTheirRouteSet) {
  serve();
  struct Row {
    std::string path;
    std::string origin;
    bool allowed;
    std::string methods;
    std::string headers;
  };
  const std::string general_methods = "GET,POST,OPTIONS";
  const std::string general_headers = "content-type,authorization,x-kestrune-client";
  const std::string media_methods = "GET,POST,PUT,DELETE,OPTIONS";
  const std::string media_headers =
      "content-type,range,x-upload-offset,authorization,x-kestrune-client";
  // The trailing slash makes the third origin a different string, and it is refused. An empty
  // origin stands for a preflight without that header.
  const std::vector<Row> rows{
      {"/add", kExt, true, general_methods, general_headers},
      {"/no-such-route", "https://example.com", false, general_methods, general_headers},
      {"/ping", kExt + "/", false, general_methods, general_headers},
      {"/media/v2/probes", "moz-extension://4a1b", true, media_methods, media_headers},
      {"/media/v2/assets/x/y", "", false, media_methods, media_headers},
  };
  for (const auto& [path, origin, allowed, methods, headers] : rows) {
    SCOPED_TRACE(path + " " + origin);
    Headers h{{"Access-Control-Request-Method", "POST"}};
    if (!origin.empty()) h.emplace_back("Origin", origin);
    const Reply r = call("OPTIONS", path, h);
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header("access-control-allow-methods"), methods);
    EXPECT_EQ(r.header("access-control-allow-headers"), headers);
    EXPECT_EQ(r.header("access-control-allow-origin").has_value(), allowed);
    if (allowed) {
      // The origin is echoed back as sent; a wildcard would fail here.
      EXPECT_EQ(r.header("access-control-allow-origin"), origin);
    }
    EXPECT_FALSE(r.header("access-control-allow-credentials").has_value());
    EXPECT_FALSE(r.header("access-control-max-age").has_value());
  }
}

// The rows fix the order of the checks. For /no-such-route a foreign origin gives 403 even with
// the right client header, an accepted or absent origin without that header gives 400, and only a
// request that passes both reaches route lookup and its 404. /ping and /version skip the client
// header but /ping still refuses foreign origins.
TEST_F(RouterTest, ClientCheckTable) {
  serve();
  phase_ = 0;
  struct Row {
    std::string path;
    std::optional<std::string> origin;
    std::optional<std::string> client;
    unsigned status;
  };
  // The client header has to match in full: one character short or one too many gives 400. Origins
  // with user info, a query, a trailing slash or non-ASCII bytes are refused although their scheme
  // is an accepted one.
  const std::vector<Row> rows{
      {"/ping", "https://example.com", std::nullopt, 403},
      {"/ping", "http://localhost:3000", std::nullopt, 403},
      {"/ping", std::nullopt, std::nullopt, 200},
      {"/ping", kExt, std::nullopt, 200},
      {"/ping", "moz-extension://abc", std::nullopt, 200},
      {"/ping", kExt + "/", std::nullopt, 403},
      {"/ping", "moz-extension://user@abc", std::nullopt, 403},
      {"/ping", "moz-extension://abc?x", std::nullopt, 403},
      {"/ping", "chrome-extension://ab\xc3\xa9", std::nullopt, 403},
      {"/version", kExt, std::nullopt, 200},
      // /stat without a task service answers 503: the request got through.
      {"/stat", kExt, std::nullopt, 400},
      {"/stat", kExt, kClient.substr(0, 15), 400},
      {"/stat", kExt, kClient + "x", 400},
      {"/stat", kExt, kClient, 503},
      // Without an Origin (Firefox's GET from the extension, a page's <img>)
      // the client header is asked for all the same.
      {"/stat", std::nullopt, std::nullopt, 400},
      {"/stat", std::nullopt, kClient, 503},
      {"/ping", std::nullopt, std::nullopt, 200},
      {"/no-such-route", std::nullopt, std::nullopt, 400},
      {"/no-such-route", kExt, std::nullopt, 400},
      {"/no-such-route", kExt, kClient, 404},
      {"/no-such-route", "https://example.com", kClient, 403},
  };
  for (const auto& [path, origin, client, status] : rows) {
    SCOPED_TRACE(path + " origin=" + origin.value_or("-") + " client=" + client.value_or("-"));
    Headers h;
    if (origin) h.emplace_back("Origin", *origin);
    h.emplace_back("x-kestrune-client", client.value_or(""));  // "" sends none
    const Reply r = call("GET", path, h);
    EXPECT_EQ(r.status, status);
    // Refusals carry no text. The 503 is left out because it has a JSON error body.
    if (status == 400 || status == 403 || status == 404) {
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST_F(RouterTest, LoopbackRequestsMustNameALoopbackHost) {
  serve();
  const std::string port = std::to_string(port_);
  // Names are compared without regard to case and the port may be absent, but one that is present
  // must be a number. 127.0.0.1.nip.io and localhost.evil.example begin like loopback hosts and
  // still get 421, so a prefix match would not do.
  const std::vector<std::pair<std::string, unsigned>> rows{
      {"127.0.0.1:" + port, 200},
      {"127.0.0.1", 200},
      {"localhost:" + port, 200},
      {"LocalHost", 200},
      {"[::1]:" + port, 200},
      {"[::1]", 200},
      {"evil.example", 421},
      {"evil.example:" + port, 421},
      {"127.0.0.1.nip.io:" + port, 421},
      {"localhost.evil.example", 421},
      {"127.0.0.1:abc", 421},
      {"[::2]:" + port, 421},
      {"0.0.0.0:" + port, 421},
  };
  for (const auto& [host, status] : rows) {
    SCOPED_TRACE(host);
    const Reply r = call("GET", "/ping", {{"Host", host}});
    EXPECT_EQ(r.status, status);
    if (status != 200) {
      EXPECT_TRUE(r.body.empty());
    }
  }
  // HTTP/1.0 without any Host.
  RawConnection c(port_);
  // Written by hand because request_text always says HTTP/1.1. A missing Host gives 400, unlike
  // the 421 for a wrong one.
  ASSERT_TRUE(c.send("GET /ping HTTP/1.0\r\n\r\n"));
  auto r = c.read_reply(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400u);
}

TEST_F(RouterTest, UnknownPathsAndMethodsAnswerEmpty404And405) {
  // request_text adds the client header by default, so these calls get past the client check and
  // reach route lookup.
  serve();
  const Reply get_add = call("GET", "/add");
  EXPECT_EQ(get_add.status, 405u);
  EXPECT_EQ(get_add.header("allow"), "POST");
  EXPECT_TRUE(get_add.body.empty());
  const Reply post_ping = call("POST", "/ping");
  EXPECT_EQ(post_ping.status, 405u);
  // HEAD is listed beside GET, although /add above lists POST alone.
  EXPECT_EQ(post_ping.header("allow"), "GET,HEAD");
  // A path with no route is 404 whatever the method; 405 is kept for known paths.
  const Reply missing = call("DELETE", "/nowhere");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_TRUE(missing.body.empty());
  // A trailing slash makes another path, not another spelling of /ping.
  EXPECT_EQ(call("GET", "/ping/").status, 404u);
  EXPECT_EQ(call("GET", "/media/v2/unknown").status, 404u);
}

TEST_F(RouterTest, HeadAnswersTheGetHeadersWithoutABodyOnAKeptConnection) {
  serve();
  const Reply get = call("GET", "/ping");
  RawConnection c(port_);
  ASSERT_TRUE(c.send(testing::request_text("HEAD", "/ping", port_, {}, {}, false)));
  // Passing true tells read_reply not to wait for the bytes that Content-Length announces.
  auto head = c.read_reply(5s, true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("content-length"), std::to_string(get.body.size()));
  EXPECT_TRUE(head->body.empty());
  // The connection carries on: no body bytes were sent after the head.
  ASSERT_TRUE(c.send(testing::request_text("GET", "/version", port_, {}, {}, false)));
  // Stray body bytes after the HEAD reply would sit at the front of the client's buffer and be
  // taken for the start of this status line.
  auto next = c.read_reply(5s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200u);
  EXPECT_TRUE(json::parse(next->body).contains("engine"));
}

TEST_F(RouterTest, AddRefusesBodiesThatAreNotJsonRequests) {
  serve();
  const Headers json_type{{"Content-Type", "application/json"}};
  // The body is a valid request, so the missing Content-Type is the only ground for refusal.
  const Reply no_type = call("POST", "/add", {}, R"({"id":"a","url":"https://x.test/f"})");
  EXPECT_EQ(no_type.status, 415u);
  EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(call("POST", "/add", {{"Content-Type", "text/plain"}}, "{}").status, 415u);
  // Shares its first characters with application/json, so matching by prefix would let it through.
  EXPECT_EQ(call("POST", "/add", {{"Content-Type", "application/jsonx"}}, "{}").status, 415u);

  struct Row {
    std::string content_type;
    std::string body;
    unsigned status;
    std::string prefix;
  };
  // The two messages separate text that is not JSON (400) from JSON of the wrong shape (422).
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  // 10,000 nested arrays are well-formed JSON, so the answer is 422 and not 400. A parser that
  // recursed once per level would go 10,000 calls deep here.
  std::string deep(10'000, '[');
  deep += std::string(10'000, ']');
  // The types with a +json suffix, a charset parameter or capitals pass the type check and get as
  // far as parsing. Invalid UTF-8 counts as a syntax error, while a repeated key or an explicit
  // null in an optional field counts as wrong shape.
  const std::vector<Row> rows{
      {"application/json", R"({"id":)", 400, parse},
      {"application/json", "{\"id\":\"a\xff\",\"url\":\"https://x.test/\"}", 400, parse},
      {"application/json", R"({"id":"a","url":"https://x.test/"} x)", 400, parse},
      {"application/problem+json; charset=utf-8", "", 400, parse},
      {"application/json", deep, 422, shape},
      {"application/json", R"({"id":"a"})", 422, shape},
      {"Application/JSON", R"({"id":"a","url":"u","requestHeaders":null})", 422, shape},
      {"application/json", R"({"id":"a","url":"u","filenameSource":null})", 422, shape},
      {"application/json", R"({"id":"a","url":"u","filenameSource":"guess"})", 422, shape},
      {"application/json", R"({"id":"a","id":"b","url":"u"})", 422, shape},
      {"application/json", R"(["a"])", 422, shape},
  };
  for (const auto& [type, body, status, prefix] : rows) {
    // Cut to 60 characters so that the 20,000 brackets stay out of a failure message.
    SCOPED_TRACE(type + " " + body.substr(0, 60));
    const Reply r = call("POST", "/add", {{"Content-Type", type}}, body);
    EXPECT_EQ(r.status, status);
    // Only the start is compared, since details of the particular error may follow it.
    EXPECT_TRUE(r.body.starts_with(prefix)) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  // A request id or URL the route refuses: 400 with an empty body.
  for (const std::string body :
       {R"({"id":"a_b","url":"https://x.test/f"})", R"({"id":"ok","url":"ftp://x.test/f"})",
        R"({"id":"","url":"https://x.test/f"})", R"({"id":"ok","url":"file:///etc/passwd"})"}) {
    SCOPED_TRACE(body);
    // Refused are an id with an underscore, an empty id and the schemes ftp and file. The empty
    // body tells this 400 from the parse failure above, which explains itself.
    const Reply r = call("POST", "/add", json_type, body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(RouterTest, BodiesOverTheRouteSetsLimitAre413) {
  serve();
  // One byte over the limit, and all spaces: had the body been parsed, the answer would be a 400
  // for an empty document.
  const std::string over(kGeneralBodyLimit + 1, ' ');
  const Reply add = call("POST", "/add", {{"Content-Type", "application/json"}}, over);
  EXPECT_EQ(add.status, 413u);
  EXPECT_EQ(add.body, "Failed to buffer the request body: length limit exceeded");
  // The media routes take up to 4 MiB.
  const Reply media = call("POST", "/media/v2/assets/a1", {}, over);
  EXPECT_EQ(media.status, 200u);
  EXPECT_EQ(media.body, std::to_string(over.size()));
  const std::string media_over(kMediaBodyLimit + 1, 'x');
  // http_call sends the whole body before it reads, so a server that cut the connection too early
  // could show up here as status 0 instead of 413.
  EXPECT_EQ(call("POST", "/media/v2/assets/a1", {}, media_over).status, 413u);

  // A chunked body is cut off at the limit too.
  RawConnection c(port_);
  std::string chunked =
      "POST /add HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kestrune-client: kestrune-browser\r\n"
      "Content-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // 64 * 1024 is 65,536, or 10000 in hexadecimal, which is the chunk size written below. Five
  // chunks make 327,680 bytes; if kGeneralBodyLimit grew to that or more, this test would need
  // more chunks. With no Content-Length to look at, the server can find the excess only while
  // reading.
  const std::string chunk(64 * 1024, ' ');
  for (int i = 0; i < 5; ++i) chunked += "10000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  ASSERT_TRUE(c.send(chunked));
  auto r = c.read_reply(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413u);
}

TEST_F(RouterTest, WithASecretTheTokenIsCheckedBeforeTheBody) {
  serve();
  set_preferences({{"extensionApiSecret", "s3cret"}});
  struct Row {
    std::optional<std::string> authorization;
    bool passes;
  };
  // The scheme is case-sensitive, exactly one space follows it, and the token has to match to the
  // last byte.
  const std::vector<Row> rows{
      {std::nullopt, false},
      {"Bearer s3cret", true},
      {"bearer s3cret", false},
      {"Bearer  s3cret", false},
      {"Bearer s3cre", false},
      {"Basic s3cret", false},
      {"Bearer s3cret\xc3\xa9", false},
  };
  for (const auto& [authorization, passes] : rows) {
    SCOPED_TRACE(authorization.value_or("(none)"));
    Headers h;
    if (authorization) h.emplace_back("Authorization", *authorization);
    const Reply stat = call("GET", "/stat", h);
    // No task service is installed, so 503 means the request got past the token check.
    EXPECT_EQ(stat.status, passes ? 503u : 401u);
    if (!passes) {
      // The refusal differs by route: /stat answers the JSON text null, /pause-all an empty body.
      EXPECT_EQ(stat.body, "null");
      EXPECT_EQ(stat.header("content-type"), "application/json");
    }
    const Reply pause = call("POST", "/pause-all", h);
    EXPECT_EQ(pause.status, passes ? 200u : 401u);
    if (!passes) {
      EXPECT_TRUE(pause.body.empty());
    }
  }
  // Malformed JSON with a wrong token: 401, and the body is never read.
  const Reply bad = call("POST", "/add", {{"Content-Type", "application/json"}}, "{nope");
  EXPECT_EQ(bad.status, 401u);
  EXPECT_TRUE(bad.body.empty());
  RawConnection c(port_);
  // Promises 200,000 bytes and sends one. A server that waited for the rest before checking the
  // token would miss the 5 s limit below.
  ASSERT_TRUE(
      c.send("POST /add HTTP/1.1\r\nHost: 127.0.0.1\r\nx-kestrune-client: kestrune-browser\r\n"
             "Content-Type: application/json\r\n"
             "Content-Length: 200000\r\n\r\n{"));
  auto refused = c.read_reply(5s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401u);
  // The unread body could not be told apart from a following request, so the connection cannot be
  // kept.
  EXPECT_EQ(refused->header("connection"), "close");
  EXPECT_TRUE(c.closed_within(5s));
  // With the right token the same malformed body is parsed: 400.
  EXPECT_EQ(
      call("POST", "/add",
           {{"Content-Type", "application/json"}, {"Authorization", "Bearer s3cret"}}, "{nope")
          .status,
      400u);
}

TEST_F(RouterTest, AuthenticationFailuresAreLoggedAtMostOnceASecond) {
  serve();
  set_preferences({{"extensionApiSecret", "s3cret"}});
  testing::CapturedLog logs;
  // Thirty refusals in quick succession should leave far fewer log lines than requests.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(call("GET", "/stat").status, 401u);
  std::size_t lines = 0;
  for (const auto& m : logs.messages("http_api: 401 Unauthorized")) {
    ++lines;
    (void)m;
  }
  // The first failure has to be logged at once, so no lines at all is wrong too.
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 3u);  // the loop may straddle a second or two
}

// record() takes the time as an argument, so the test needs no sleeping. It returns 0 when nothing
// is to be logged, and otherwise how many failures the line stands for.
TEST(AuthFailureLogTest, CountsWhatItPassesOver) {
  AuthFailureLog log(std::chrono::seconds(1));
  const auto t0 = AuthFailureLog::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(log.record(t0), 1u);
  EXPECT_EQ(log.record(t0 + 100ms), 0u);
  EXPECT_EQ(log.record(t0 + 900ms), 0u);
  // Exactly one second on is late enough. The 3 is the two passed over at 100 ms and 900 ms plus
  // this one.
  EXPECT_EQ(log.record(t0 + 1s), 3u);
  // Back to 1, because the previous line already accounted for the ones passed over.
  EXPECT_EQ(log.record(t0 + 3s), 1u);
}

TEST(AccessTest, BearerComparisonAndPhaseCodes) {
  // The first argument is the whole header value, the second the bare secret.
  EXPECT_TRUE(bearer_token_matches("Bearer abc", "abc"));
  EXPECT_FALSE(bearer_token_matches("Bearer abcd", "abc"));
  EXPECT_FALSE(bearer_token_matches("", "abc"));
  // Phases 1 to 5 and 7 tell the client to wait; the others do not. Phase 6 is the running engine,
  // so its code is the one used when the engine runs and a request still cannot be served.
  const std::vector<std::pair<std::uint8_t, std::string>> codes{
      {0, "engine_unavailable"}, {1, "engine_starting"},    {2, "engine_starting"},
      {3, "engine_starting"},    {4, "engine_starting"},    {5, "engine_starting"},
      {6, "engine_unavailable"}, {7, "engine_starting"},    {8, "engine_unavailable"},
      {9, "engine_unavailable"}, {10, "engine_unavailable"}};
  for (const auto& [code, text] : codes) EXPECT_EQ(engine_unavailable_code(code), text);
  EXPECT_EQ(engine_phase_name(7), "recovering");
  EXPECT_EQ(engine_phase_name(10), "failed");
}

TEST_F(RouterTest, StatusRoutesWithoutATaskService) {
  serve();
  // The error code follows the phase: 4 gives engine_starting here, 6 gives engine_unavailable
  // below.
  phase_ = 4;
  const Reply stat = call("GET", "/stat");
  EXPECT_EQ(stat.status, 503u);
  EXPECT_EQ(stat.body, R"({"error":"engine_starting"})");
  phase_ = 6;
  EXPECT_EQ(call("GET", "/downloads/capabilities").body, R"({"error":"engine_unavailable"})");
  const Reply resume = call("POST", "/resume-all");
  // This route reports its failure inside a 200 reply, so a client has to read the body to notice
  // it.
  EXPECT_EQ(resume.status, 200u);
  EXPECT_EQ(resume.body, R"({"status":"error","error":"Engine not running"})");
}

TEST_F(RouterTest, StatusRoutesAgainstAScriptedEngine) {
  testing::ScriptedEngine engine;
  tasks::TaskServiceOptions options;
  options.rpc.timeout = 5s;
  // Installed before the server starts, so that the routes find a task service and talk to the
  // scripted engine instead of answering 503.
  app_->manage(tasks::new_task_service_state(engine.port(), "", std::move(options)));
  serve();
  phase_ = 6;
  engine.on("aria2.getGlobalStat", testing::ScriptedReply::result({{"downloadSpeed", "1024"},
                                                                   {"uploadSpeed", "0"},
                                                                   {"numActive", "1"},
                                                                   {"numWaiting", "2"},
                                                                   {"numStopped", "3"},
                                                                   {"numStoppedTotal", "40"}}));
  const Reply stat = call("GET", "/stat");
  EXPECT_EQ(stat.status, 200u);
  // The counters stay strings, as the engine sent them, and keep this order.
  EXPECT_EQ(stat.body,
            R"({"downloadSpeed":"1024","uploadSpeed":"0","numActive":"1","numWaiting":"2",)"
            R"("numStopped":"3","numStoppedTotal":"40"})");

  struct Row {
    json version;
    unsigned status;
  };
  // The feature has to be an element of an array, in exact lower case. Elements of other types are
  // passed over, as in the second row, but a plain string in place of the array does not count.
  const std::vector<Row> rows{
      {{{"version", "1"}, {"downloadFeatures", {"filename-hints"}}}, 200},
      {{{"version", "1"}, {"downloadFeatures", {1, "x", "filename-hints"}}}, 200},
      {{{"version", "1"}}, 503},
      {{{"version", "1"}, {"downloadFeatures", json::array()}}, 503},
      {{{"version", "1"}, {"downloadFeatures", {"Filename-Hints"}}}, 503},
      {{{"version", "1"}, {"downloadFeatures", "filename-hints"}}, 503},
  };
  for (const auto& [version, status] : rows) {
    SCOPED_TRACE(version.dump());
    // Replaces the reply of the previous row. The expected status changes between rows, so the
    // engine's answer must not be remembered from one request to the next.
    engine.on("aria2.getVersion", testing::ScriptedReply::result(version));
    const Reply r = call("GET", "/downloads/capabilities");
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, status == 200
                          ? R"({"filenameHints":true,"product":"kestrune","protocolVersion":2})"
                          : R"({"error":"engine_unavailable"})");
  }

  // Created only now, so that it captures the lines of the failing call below and not those of the
  // rows above.
  testing::CapturedLog logs;
  engine.on("aria2.getGlobalStat", testing::ScriptedReply::error(1, "boom"));
  EXPECT_EQ(call("GET", "/stat").status, 503u);
  EXPECT_FALSE(logs.messages("http_api: get_global_stat failed: ").empty());
}

TEST_F(RouterTest, SlowAndIdleConnectionsAreCutByTheirDeadlines) {
  net::HttpServerLimits limits;
  // Short enough to keep the test quick, yet several times the 100 ms between the bytes sent
  // below.
  limits.read_deadline = 400ms;
  limits.idle_deadline = 400ms;
  serve(limits);
  // A head sent a byte at a time never completes within the read deadline.
  RawConnection slow(port_);
  const std::string text = testing::request_text("GET", "/ping", port_, {}, {}, false);
  ASSERT_TRUE(slow.send(text.substr(0, 1)));
  const auto started = std::chrono::steady_clock::now();
  bool cut = false;
  for (std::size_t i = 1; i < text.size() && !cut; ++i) {
    // Others are served meanwhile.
    if (i == 2) {
      EXPECT_EQ(call("GET", "/ping").status, 200u);
    }
    // The wait both spaces the bytes 100 ms apart and watches for the close. A failed send counts
    // as cut as well.
    cut = slow.closed_within(100ms) || !slow.send(text.substr(i, 1));
  }
  EXPECT_TRUE(cut || slow.closed_within(2s));
  // The request is about 80 bytes, so sending it all at this pace would take some 8 s. Being cut
  // within 3 s shows that the 400 ms run from the start of the head and are not renewed by each
  // byte.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // A kept connection that sends nothing more is closed at the idle deadline.
  RawConnection idle(port_);
  ASSERT_TRUE(idle.send(testing::request_text("GET", "/ping", port_, {}, {}, false)));
  // The reply has to be taken first: the idle deadline concerns a connection with no request under
  // way.
  ASSERT_TRUE(idle.read_reply(5s).has_value());
  EXPECT_TRUE(idle.closed_within(3s));
  // A connection that never sends a byte goes the same way.
  RawConnection silent(port_);
  EXPECT_TRUE(silent.closed_within(3s));
}

TEST_F(RouterTest, MalformedRequestsGetA4xxOrAClosedConnection) {
  serve();
  const std::vector<std::string> inputs{
      "GARBAGE\r\n\r\n",
      "GET /ping HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(100'000, 'a') + "\r\n\r\n",
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n",
      "POST /add HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/json\r\n\r\nzz\r\n",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.substr(0, 40));
    RawConnection c(port_);
    (void)c.send(input);
    // Either outcome is accepted, a 4xx or a close without a reply. The result of send is ignored
    // because the server may hang up before the 100,000-byte header is through.
    auto r = c.read_reply(5s);
    if (r) {
      EXPECT_GE(r->status, 400u);
      EXPECT_LT(r->status, 500u);
    }
    // Even after a 4xx the connection must end, since the start of a next request can no longer be
    // found in such input.
    EXPECT_TRUE(c.closed_within(5s));
  }
  // The server itself has to survive all of these inputs.
  EXPECT_EQ(call("GET", "/ping").status, 200u);
}

TEST_F(RouterTest, ManyKeepAliveClientsAreAllAnsweredAndLeaveNoDescriptors) {
  serve();
  // Taken after serve(), so the listening socket is already in the count.
  const std::size_t fds_before = open_fds();
  constexpr int kClients = 100;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The threads only read port_, which stays fixed while the server runs, and share nothing else
    // but the atomic counter.
    clients.emplace_back([this, &failures] {
      RawConnection c(port_);
      for (int round = 0; round < kRounds; ++round) {
        // Even rounds ask for /ping and expect 200; odd rounds ask for /stat, which is 503 without
        // a task service. That makes 100 * 20 = 2,000 requests over 100 connections.
        const char* path = round % 2 == 0 ? "/ping" : "/stat";
        if (!c.send(testing::request_text("GET", path, port_, {}, {}, false))) {
          ++failures;
          return;
        }
        auto r = c.read_reply(20s);
        if (!r || (r->status != 200 && r->status != 503)) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The clients' sockets are closed once the threads are joined, but the server notices each close
  // a little later, so this has to be waited for before descriptors are counted.
  EXPECT_TRUE(testing::eventually([&] { return server_->connection_count() == 0; }, 10s));
  // Leaves room for two unrelated descriptors; one leaked per client would exceed it by far.
  EXPECT_LE(open_fds(), fds_before + 2);
}

}  // namespace
}  // namespace kestrune::http_api
