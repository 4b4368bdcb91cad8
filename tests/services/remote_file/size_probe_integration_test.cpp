// Size probes against the local HTTP server: what the server tells, through
// HEAD or a ranged GET, and "unknown" for everything else.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "services/remote_file/size_probe.h"
#include "support/command_calls.h"
#include "support/fixtures.h"
#include "support/http_server.h"

namespace kestrune::remote_file {
namespace {

using namespace std::chrono_literals;

TEST(ContentRangeTotal, ReadsTheWholeLengthOnly) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"bytes 0-0/1234", 1234},        {"bytes 0-0/0", 0},
      {"bytes */9000", 9000},          {"bytes 0-0/*", std::nullopt},
      {"bytes 0-0/12x", std::nullopt}, {"bytes 0-0/", std::nullopt},
      {"items 0-0/5", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& [value, total] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(content_range_total(value), total);
  }
}

class SizeProbeTest : public testing::AppTest {
 protected:
  SizeProbeTest() { commands::register_all_commands(table_); }

  std::optional<std::uint64_t> size_of(const std::string& url, RequestContext context = {},
                                       SizeProbeOptions options = {}) {
    auto size = run(probe_remote_size(*runtime_, url, std::move(context), options));
    EXPECT_TRUE(size.has_value()) << size.error().to_string();
    return size ? *size : std::nullopt;
  }

  testing::HttpServer server_;
  commands::CommandTable table_;
};

TEST_F(SizeProbeTest, AContentLengthOnHeadIsTheSizeAfterRedirects) {
  server_.serve_bytes("/files/album.zip", std::string(4321, 'a'));
  const auto chain = server_.redirect_chain("/r", 3, server_.url("/files/album.zip"));

  EXPECT_EQ(size_of(server_.url(chain)), 4321u);
  const auto requests = server_.requests_for("/files/album.zip");
  ASSERT_EQ(requests.size(), 1u) << "HEAD alone answers when it tells the length";
  EXPECT_EQ(requests[0].method, "HEAD");
}

TEST_F(SizeProbeTest, ARefusedHeadIsFollowedByARangedGetOfTheFirstByte) {
  server_.handle("/signed.bin", [](const testing::HttpRequestRecord& rec) {
    if (rec.method == "HEAD") return testing::HttpReply{.status = 405};
    return testing::HttpReply{
        .status = 206, .headers = {{"Content-Range", "bytes 0-0/7340032"}}, .body = "a"};
  });
  // A server that ignores the range answers the whole body; only its head is read.
  server_.handle("/plain.bin", [](const testing::HttpRequestRecord& rec) {
    if (rec.method == "HEAD") return testing::HttpReply{.status = 501};
    return testing::HttpReply{.status = 200, .body = std::string(2048, 'b')};
  });

  EXPECT_EQ(size_of(server_.url("/signed.bin")), 7340032u);
  const auto requests = server_.requests_for("/signed.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("Range"), "bytes=0-0");
  EXPECT_EQ(size_of(server_.url("/plain.bin")), 2048u);
}

TEST_F(SizeProbeTest, WhatTheServerDoesNotTellIsUnknown) {
  server_.serve_endless("/live", {.accept_ranges = false, .chunked = true});
  server_.serve_status("/gone", 404);
  server_.handle("/star", [](const testing::HttpRequestRecord& rec) {
    if (rec.method == "HEAD") return testing::HttpReply{.status = 405};
    return testing::HttpReply{
        .status = 206, .headers = {{"Content-Range", "bytes 0-0/*"}}, .body = "a"};
  });
  for (const char* path : {"/live", "/gone", "/star"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(size_of(server_.url(path)), std::nullopt);
  }
  // Nothing listens on port 9 of loopback.
  EXPECT_EQ(size_of("http://127.0.0.1:9/x.iso"), std::nullopt);
}

TEST_F(SizeProbeTest, AServerThatDoesNotAnswerInTimeIsUnknownWithinTheBound) {
  server_.serve_bytes("/late.bin", "x", {.head_delay = 30s});
  EXPECT_EQ(size_of(server_.url("/late.bin"), {}, {.timeout = 300ms}), std::nullopt);
}

TEST_F(SizeProbeTest, GoesThroughTheGivenProxyWithTheRequestContext) {
  testing::HttpServer proxy;
  proxy.enable_forward_proxy();
  server_.serve_bytes("/via.bin", std::string(900, 'c'));
  RequestContext context;
  context.proxy = proxy.base_url();
  context.cookie = "session=1";
  context.request_headers = {{"X-From", "kestrune"}};

  EXPECT_EQ(size_of(server_.url("/via.bin"), context), 900u);
  const auto relayed = proxy.requests();
  ASSERT_FALSE(relayed.empty());
  EXPECT_EQ(relayed[0].target, server_.url("/via.bin"));
  const auto received = server_.requests_for("/via.bin");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].header("Cookie"), "session=1");
  EXPECT_EQ(received[0].header("X-From"), "kestrune");
}

TEST_F(SizeProbeTest, TheCommandAnswersTheSizeOrNullAndRefusesOtherSchemes) {
  server_.serve_bytes("/a.bin", std::string(10, 'a'));
  const nlohmann::json headers = nlohmann::json::array();
  EXPECT_EQ(testing::call_command_ok(*app_, table_, "probe_remote_size",
                                     {{"url", server_.url("/a.bin")}, {"requestHeaders", headers}}),
            nlohmann::json({{"size", 10}}));
  EXPECT_EQ(testing::call_command_ok(*app_, table_, "probe_remote_size",
                                     {{"url", server_.url("/none")}, {"requestHeaders", headers}}),
            nlohmann::json({{"size", nullptr}}));

  auto ftp = run(probe_remote_size(*runtime_, "ftp://127.0.0.1/x", {}));
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error(), AppError::invalid_input("Size lookup requires an HTTP URL"));
  auto relative = run(probe_remote_size(*runtime_, "x.iso", {}));
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().kind(), AppError::Kind::InvalidInput);
}

}  // namespace
}  // namespace kestrune::remote_file
