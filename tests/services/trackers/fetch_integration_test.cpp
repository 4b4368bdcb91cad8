// Tracker lists fetched from the local test HTTP server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "services/trackers/fetch.h"
#include "support/captured_log.h"
#include "support/command_calls.h"
#include "support/fixtures.h"
#include "support/http_server.h"

namespace kestrune::trackers {
namespace {

class TrackerFetchTest : public testing::AppTest {
 protected:
  TrackerFetchTest() { commands::register_all_commands(table_); }

  FetchTrackerSourcesResult fetch(std::vector<std::string> urls,
                                  std::optional<std::string> proxy = std::nullopt,
                                  TrackerFetchOptions options = {}) {
    options.now_millis = 1234;
    auto r = run(fetch_tracker_sources(*runtime_, std::move(urls), std::move(proxy), options));
    EXPECT_TRUE(r.has_value());
    return r ? *r : FetchTrackerSourcesResult{};
  }

  testing::HttpServer server_;
  commands::CommandTable table_;
};

TEST_F(TrackerFetchTest, EmptyListFetchesNothingAndLogsNothing) {
  testing::CapturedLog log;
  auto reply = testing::call_command_ok(*app_, table_, "fetch_tracker_sources",
                                        {{"urls", nlohmann::json::array()}});
  EXPECT_EQ(reply, nlohmann::json::parse(R"({"data":[],"failures":[]})"));
  EXPECT_TRUE(log.messages("TrackerSync").empty());
}

TEST_F(TrackerFetchTest, FailedSourcesAreReportedAndTheRestStillFetched) {
  server_.serve_bytes("/a.txt", "udp://a:1/announce\n");
  server_.serve_status("/missing.txt", 404);
  server_.serve_bytes("/c.txt", "udp://c:1/announce\n\xff");
  testing::CapturedLog log;
  const std::string a = server_.url("/a.txt");
  auto result = fetch({a, server_.url("/missing.txt"), "not a url", server_.url("/c.txt"), a});

  ASSERT_EQ(result.data.size(), 3u);
  EXPECT_EQ(result.data[0], "udp://a:1/announce\n");
  EXPECT_EQ(result.data[1], "udp://c:1/announce\n\xEF\xBF\xBD");  // replaced, not refused
  EXPECT_EQ(result.data[2], result.data[0]);                      // a duplicate is fetched again
  ASSERT_EQ(result.failures.size(), 2u);
  EXPECT_EQ(result.failures[0].url, server_.url("/missing.txt"));
  EXPECT_EQ(result.failures[0].reason, "HTTP 404");
  EXPECT_EQ(result.failures[1].url, "not a url");
  EXPECT_FALSE(result.failures[1].reason.empty());
  EXPECT_TRUE(log.contains("TrackerSync: fetching from 5 source(s)"));
  EXPECT_TRUE(log.contains("TrackerSync: completed 3/5 succeeded"));
  EXPECT_TRUE(log.contains("TrackerSync: " + server_.url("/missing.txt") + " returned HTTP 404"));
  // The time stamp goes after the URL, even after an existing query.
  ASSERT_EQ(server_.requests_for("/a.txt").size(), 2u);
  EXPECT_EQ(server_.requests_for("/a.txt")[0].target, "/a.txt?t=1234");
}

TEST_F(TrackerFetchTest, BodyOverTheLimitIsThatSourcesFailure) {
  server_.serve_bytes("/big.txt", std::string(2048, 'x'));
  server_.serve_endless("/endless.txt");
  server_.serve_bytes("/ok.txt", "ok");
  TrackerFetchOptions options;
  options.max_body_bytes = 1024;
  auto result =
      fetch({server_.url("/big.txt"), server_.url("/endless.txt"), server_.url("/ok.txt")},
            std::nullopt, options);
  EXPECT_EQ(result.data, std::vector<std::string>{"ok"});
  ASSERT_EQ(result.failures.size(), 2u);
  EXPECT_NE(result.failures[0].reason.find("1024"), std::string::npos) << result.failures[0].reason;
}

TEST_F(TrackerFetchTest, BlankOrUnusableProxyFetchesDirect) {
  server_.serve_bytes("/a.txt", "list");
  for (const char* proxy : {"", "   ", "http://bad host:1"}) {
    SCOPED_TRACE(proxy);
    testing::CapturedLog log;
    auto result = fetch({server_.url("/a.txt")}, std::string(proxy));
    EXPECT_EQ(result.data, std::vector<std::string>{"list"});
    if (std::string_view(proxy).starts_with("http")) {
      EXPECT_FALSE(log.messages("TrackerSync: invalid proxy config: ").empty());
    }
  }
}

TEST_F(TrackerFetchTest, CommandRepliesWithDataAndFailures) {
  server_.serve_bytes("/a.txt", "list");
  auto reply = testing::call_command_ok(
      *app_, table_, "fetch_tracker_sources",
      {{"urls", {server_.url("/a.txt"), server_.url("/gone")}}, {"proxyServer", nullptr}});
  EXPECT_EQ(reply["data"], nlohmann::json::array({"list"}));
  EXPECT_EQ(reply["failures"], nlohmann::json::parse(R"([{"url":")" + server_.url("/gone") +
                                                     R"(","reason":"HTTP 404"}])"));
}

}  // namespace
}  // namespace kestrune::trackers
