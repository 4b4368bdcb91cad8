// File-name probes against the local HTTP server with a real engine (vantoro
// over aria2c) deriving the name, and remote byte fetches.

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands/dispatcher.h"
#include "net/http_client.h"
#include "services/remote_file/remote_file.h"
#include "services/tasks/task_service.h"
#include "support/captured_log.h"
#include "support/command_calls.h"
#include "support/engine_fixture.h"
#include "support/fixtures.h"
#include "support/http_server.h"

namespace kestrune::remote_file {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// --- request context (no network) -------------------------------------------

TEST(ApplyRequestContext, SkipsBadExtraHeadersAndBlankValues) {
  net::HttpRequest request;
  apply_request_context(request, std::string("https://ref/"), std::string("  "), std::string("   "),
                        {{"X-One", "1"},
                         {"", "empty name"},
                         {"Bad Name", "v"},
                         {"X-Lf", "a\nb"},
                         {"X-Del", "a\x7f"},
                         {"X-High", "caf\xc3\xa9"},
                         {"X-One", "again"}});
  const net::HeaderList expected = {
      {"X-One", "1"}, {"X-High", "caf\xc3\xa9"}, {"X-One", "again"}, {"Referer", "https://ref/"}};
  EXPECT_EQ(request.headers, expected);
}

// --- remote bytes --------------------------------------------------------------

class RemoteBytesTest : public testing::AppTest {
 protected:
  RemoteBytesTest() { commands::register_all_commands(table_); }

  Result<std::vector<std::uint8_t>> fetch(const std::string& url, FetchOptions options = {},
                                          RequestContext context = {}) {
    return run(fetch_remote_bytes(*runtime_, url, std::move(context), options));
  }

  testing::HttpServer server_;
  commands::CommandTable table_;
};

TEST_F(RemoteBytesTest, ReturnsTheBodyWithTheRequestContext) {
  server_.serve_bytes("/icon.png", std::string("\x00\x01\xff", 3));
  testing::CapturedLog log;
  auto reply = testing::call_command_ok(
      *app_, table_, "fetch_remote_bytes",
      {{"url", server_.url("/icon.png?secret=1")},
       {"cookie", "c=1"},
       {"userAgent", "UA/1"},
       {"referer", nullptr},
       {"requestHeaders", json::array({{{"name", "X-Test"}, {"value", "yes"}}})}});
  EXPECT_EQ(reply, json::array({0, 1, 255}));
  const auto req = server_.requests_for("/icon.png").at(0);
  EXPECT_EQ(req.header("Cookie"), "c=1");
  EXPECT_EQ(req.header("User-Agent"), "UA/1");
  EXPECT_EQ(req.header("X-Test"), "yes");
  EXPECT_FALSE(req.header("Referer").has_value());
  EXPECT_TRUE(
      log.contains("fetch_remote_bytes: url=scheme=http host=127.0.0.1 ext=png "
                   "has_query=true length=" +
                   std::to_string(server_.url("/icon.png?secret=1").size())));
  EXPECT_TRUE(log.contains("fetch_remote_bytes: downloaded 3 bytes"));
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("secret"), std::string::npos) << m;
}

TEST_F(RemoteBytesTest, EmptyBodyGivesEmptyArray) {
  server_.serve_bytes("/empty", "");
  testing::CapturedLog log;
  auto bytes = fetch(server_.url("/empty"));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->empty());
  EXPECT_TRUE(log.contains("fetch_remote_bytes: downloaded 0 bytes"));
}

TEST_F(RemoteBytesTest, SizeLimitAppliesToDeclaredAndReceivedBodies) {
  FetchOptions options;
  options.max_body_bytes = 1000;
  server_.serve_bytes("/exact", std::string(1000, 'a'));
  server_.serve_bytes("/over", std::string(1001, 'a'));
  server_.serve_declared_length("/declared", 20'000'000);
  server_.serve_endless("/chunked");
  auto exact = fetch(server_.url("/exact"), options);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), 1000u);
  auto declared = fetch(server_.url("/declared"), options);
  ASSERT_FALSE(declared.has_value());
  EXPECT_EQ(declared.error().text(), "Response too large: 20000000 bytes (max 1000)");
  for (const char* path : {"/over", "/chunked"}) {
    SCOPED_TRACE(path);
    auto over = fetch(server_.url(path), options);
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(over.error().text().starts_with("Response too large: ")) << over.error().text();
    EXPECT_TRUE(over.error().text().ends_with(" bytes (max 1000)"));
  }
}

TEST_F(RemoteBytesTest, RealSixteenMebibyteLimit) {
  server_.serve_bytes("/16m", std::string(kMaxRemoteBytes, 'a'));
  server_.serve_bytes("/16m1", std::string(kMaxRemoteBytes + 1, 'a'));
  auto exact = fetch(server_.url("/16m"));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), kMaxRemoteBytes);
  auto over = fetch(server_.url("/16m1"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "Response too large: 16777217 bytes (max 16777216)");
}

TEST_F(RemoteBytesTest, StatusesRedirectsAndBadUrls) {
  server_.serve_bytes("/final", "done");
  server_.serve_status("/gone", 404);
  server_.serve_status("/same", 304);
  const auto five = server_.redirect_chain("/five", 5, server_.url("/final"));
  const auto six = server_.redirect_chain("/six", 6, server_.url("/final"));
  EXPECT_TRUE(fetch(server_.url(five)).has_value());
  struct Case {
    std::string url;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {server_.url("/gone"), "GET request failed with HTTP 404 Not Found"},
      {server_.url("/same"), "GET request failed with HTTP 304 Not Modified"},
      {server_.url(six), "GET request failed: "},
      {"file:///etc/passwd", "GET request failed: "},
      {"ftp://127.0.0.1/x", "GET request failed: "},
      {"http://" + std::string(100'000, 'a') + "/", "GET request failed: "},
  };
  for (const auto& [url, prefix] : cases) {
    SCOPED_TRACE(url.substr(0, 60));
    auto r = fetch(url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_TRUE(r.error().text().starts_with(prefix)) << r.error().text();
  }
}

TEST_F(RemoteBytesTest, CookieWithLineFeedFailsTheRequest) {
  server_.serve_bytes("/x", "x");
  RequestContext context;
  context.cookie = "a=1\r\nX-Injected: 1";
  auto r = fetch(server_.url("/x"), {}, context);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("GET request failed: ")) << r.error().text();
  EXPECT_EQ(server_.request_count("/x"), 0u);
}

// --- file-name probe with a real engine -----------------------------------------

class FilenameProbeTest : public testing::AppTest {
 protected:
  FilenameProbeTest() : engine_(tmp_.path() / "engine") {
    engine_.start();
    tasks_ = tasks::new_task_service_state(engine_.rpc_port(), engine_.secret());
    app_->manage(tasks_);
    app_->emplace<FilenameProbeState>();
    commands::register_all_commands(table_);
  }

  FilenameProbeRequest request(std::string id, std::string url) {
    FilenameProbeRequest r;
    r.id = std::move(id);
    r.url = std::move(url);
    return r;
  }
  Result<std::string> probe(FilenameProbeRequest r) {
    return run(filename_probe(*runtime_, state(), tasks_, std::move(r)));
  }
  // Starts a probe on the run time and returns its future.
  std::future<Result<std::string>> start_probe(FilenameProbeRequest r) {
    return asio::co_spawn(runtime_->task_executor(),
                          filename_probe(*runtime_, state(), tasks_, std::move(r)),
                          asio::use_future);
  }
  FilenameProbeState& state() { return *app_->state<FilenameProbeState>(); }
  std::size_t running() {
    std::lock_guard lock(state().mutex);
    return state().running.size();
  }
  bool wait_running(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (running() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testing::EngineFixture engine_;
  testing::HttpServer server_;
  std::shared_ptr<tasks::TaskServiceState> tasks_;
  commands::CommandTable table_;
};

TEST_F(FilenameProbeTest, EngineNamesTheFinalUrlAndDisposition) {
  testing::ResourceOptions with_name;
  with_name.content_disposition = "attachment; filename=\"report.pdf\"";
  server_.serve_bytes("/dl", "body", with_name);
  server_.serve_bytes("/files/final-name.iso", "body");
  const auto chain = server_.redirect_chain("/r", 3, server_.url("/files/final-name.iso"));

  auto reply = testing::call_command_ok(
      *app_, table_, "resolve_remote_filename",
      {{"request", {{"id", "a"}, {"url", server_.url("/dl")}, {"requestHeaders", json::array()}}}});
  EXPECT_EQ(reply, "report.pdf");
  auto redirected = probe(request("b", server_.url(chain)));
  ASSERT_TRUE(redirected.has_value()) << redirected.error().to_string();
  EXPECT_EQ(*redirected, "final-name.iso");
  EXPECT_EQ(running(), 0u);
}

TEST_F(FilenameProbeTest, RefusesBadUrlsAndFailedAnswers) {
  server_.serve_status("/gone", 404);
  server_.serve_status("/same", 304);
  server_.serve_bytes("/x", "x");
  const auto six = server_.redirect_chain("/six", 6, server_.url("/x"));

  auto ftp = probe(request("1", "ftp://127.0.0.1/x"));
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error(), AppError::invalid_input("Filename lookup requires an HTTP URL"));
  auto relative = probe(request("2", "file-name.iso"));
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(), AppError::invalid_input("relative URL without a base"));
  auto gone = probe(request("3", server_.url("/gone")));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(),
            "Filename lookup failed: HTTP status client error (404 Not Found)");
  auto too_many = probe(request("4", server_.url(six)));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_TRUE(too_many.error().text().starts_with("Filename lookup failed: "));
  EXPECT_EQ(too_many.error().text().find("127.0.0.1"), std::string::npos);
  auto same = probe(request("5", "HTTP://127.0.0.1:" + std::to_string(server_.port()) + "/same"));
  ASSERT_TRUE(same.has_value()) << same.error().to_string();
  EXPECT_EQ(*same, "same");
  EXPECT_EQ(running(), 0u);
}

TEST_F(FilenameProbeTest, AtMostFourRunAndOneCancelEndsOnlyItsProbe) {
  testing::ResourceOptions slow;
  slow.head_delay = 20s;
  server_.serve_bytes("/slow", "x", slow);
  server_.serve_bytes("/fast.bin", "x");
  std::vector<std::future<Result<std::string>>> probes;
  for (const char* id : {"p1", "p2", "p3", "p4"})
    probes.push_back(start_probe(request(id, server_.url("/slow"))));
  ASSERT_TRUE(wait_running(4));

  auto fifth = probe(request("p5", server_.url("/fast.bin")));
  ASSERT_FALSE(fifth.has_value());
  EXPECT_EQ(fifth.error(), AppError::conflict("A filename lookup is already running"));

  // An unknown id is no error and changes nothing.
  EXPECT_EQ(testing::call_command_ok(*app_, table_, "cancel_filename_probe", {{"id", "nobody"}}),
            json(nullptr));
  EXPECT_EQ(running(), 4u);

  EXPECT_EQ(testing::call_command_ok(*app_, table_, "cancel_filename_probe", {{"id", "p1"}}),
            json(nullptr));
  ASSERT_EQ(probes[0].wait_for(10s), std::future_status::ready);
  auto cancelled = probes[0].get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), AppError::conflict("Filename lookup cancelled"));

  // The id is free again at once, and the new probe is not cancelled by the
  // old one's clean-up.
  auto again = probe(request("p1", server_.url("/fast.bin")));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, "fast.bin");

  for (const char* id : {"p2", "p3", "p4"}) remote_file::cancel_filename_probe(state(), id);
  for (std::size_t i = 1; i < probes.size(); ++i) {
    ASSERT_EQ(probes[i].wait_for(10s), std::future_status::ready);
  }
  EXPECT_TRUE(wait_running(0));
}

TEST_F(FilenameProbeTest, EngineDownIsTheEngineCallsError) {
  server_.serve_bytes("/x.bin", "x");
  engine_.stop();
  auto r = probe(request("a", server_.url("/x.bin")));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().kind(), AppError::Kind::Conflict);
}

}  // namespace
}  // namespace kestrune::remote_file
