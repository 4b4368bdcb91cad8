#include <future>
#include <thread>

#include "support/captured_log.h"
#include "update_fixture.h"

namespace kestrune::testing {
namespace update_check_test {

using nlohmann::json;

class UpdateCheckTest : public UpdateFixture {};

TEST_F(UpdateCheckTest, OffersTheNewestQualifyingVersionAcrossChannels) {
  struct Row {
    const char* channel;
    const char* stable;
    const char* beta;
    json offer;  // version, channel, requestedChannel; null for none
    bool beta_fetched;
  };
  const auto offer = [](const char* v, const char* ch, const char* req) {
    return json{{"version", v}, {"channel", ch}, {"requestedChannel", req}};
  };
  const Row rows[] = {
      {"stable", "2.1.0", "2.2.0-beta.1", offer("2.1.0", "stable", "stable"), false},
      {"Beta", "2.1.0", "2.2.0-beta.1", offer("2.1.0", "stable", "stable"), false},
      {" beta", "2.1.0", "2.2.0-beta.1", offer("2.1.0", "stable", "stable"), false},
      {"beta", "2.1.0", "2.1.0-beta.1", offer("2.1.0", "stable", "beta"), true},
      {"beta", "2.1.0", "2.2.0-beta.1", offer("2.2.0-beta.1", "beta", "beta"), true},
      {"beta", "2.1.0", "2.1.0", offer("2.1.0", "stable", "beta"), true},
      {"beta", "2.0.0", "2.1.0-beta.1", offer("2.1.0-beta.1", "beta", "beta"), true},
      {"beta", "release-7", "2.1.0-beta.1", offer("2.1.0-beta.1", "beta", "beta"), true},
      {"beta", "2.0.0", "2.0.0-rc.1", nullptr, true},
      {"stable", "v2.1.0", "", offer("v2.1.0", "stable", "stable"), false},
      {"stable", "vv2.0.0", "", nullptr, false},
      {"stable", "2.1", "", nullptr, false},
      {"stable", "2.0.0", "", nullptr, false},
  };
  for (const auto& [channel, stable, beta, expected, beta_fetched] : rows) {
    SCOPED_TRACE(std::string(channel) + " " + stable + " / " + beta);
    server_.clear_requests();
    publish_manifest("latest.json", stable);
    publish_manifest("beta.json", beta);
    auto reply = call("check_for_update", {{"channel", channel}});
    ASSERT_TRUE(reply) << reply.error().dump();
    EXPECT_EQ(manifest_requests("latest.json"), 1u);
    EXPECT_EQ(manifest_requests("beta.json"), beta_fetched ? 1u : 0u);
    auto pending = state_->pending.blocking_read();
    if (expected.is_null()) {
      EXPECT_TRUE(reply->is_null()) << reply->dump();
      EXPECT_FALSE(*pending);
      continue;
    }
    ASSERT_TRUE(reply->is_object()) << reply->dump();
    for (const auto& key : {"version", "channel", "requestedChannel"}) {
      EXPECT_EQ((*reply)[key], expected[key]) << key;
    }
    ASSERT_TRUE(*pending);
    EXPECT_EQ((*pending)->descriptor.version, expected["version"].get<std::string>());
  }
}

TEST_F(UpdateCheckTest, ReplyCarriesNotesAndTheDisplayedDateAndLogsTheResult) {
  CapturedLog log;
  publish_manifest("latest.json", "2.1.0", "/pkg/a", "",
                   {{"notes", "Faster start"}, {"pub_date", "2025-03-01T08:05:00Z"}});
  auto reply = call("check_for_update", {{"channel", "Beta"}, {"proxy", nullptr}});
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ(*reply, (json{{"version", "2.1.0"},
                          {"body", "Faster start"},
                          {"date", "2025-03-01 8:05:00.0 +00:00:00"},
                          {"channel", "stable"},
                          {"requestedChannel", "stable"}}));
  // The channel as received; the result with the normalised one.
  EXPECT_TRUE(log.contains("updater:check channel=Beta proxy=disabled"));
  EXPECT_TRUE(
      log.contains("updater:check result=found version=2.1.0 channel=stable requested=stable"));

  publish_manifest("latest.json", "2.1.0");
  reply = call("check_for_update", {{"channel", "stable"}, {"proxy", ""}});
  ASSERT_TRUE(reply);
  EXPECT_TRUE((*reply)["body"].is_null());
  EXPECT_TRUE((*reply)["date"].is_null());
}

TEST_F(UpdateCheckTest, FailuresStopBeforeLaterChannelsAndLeavePendingAlone) {
  publish_manifest("latest.json", "2.1.0");
  ASSERT_TRUE(call("check_for_update", {{"channel", "stable"}}));
  ASSERT_TRUE(*state_->pending.blocking_read());

  // The stable manifest is missing: the beta one is never asked for.
  server_.clear_requests();
  server_.serve_status(std::string(kBase) + "/latest.json", 404);
  publish_manifest("beta.json", "2.2.0-beta.1");
  auto reply = call("check_for_update", {{"channel", "beta"}});
  EXPECT_TRUE(
      updater_error(reply).starts_with("Update metadata (stable) failed: HTTP status client "
                                       "error (404 Not Found)"))
      << reply.error().dump();
  EXPECT_EQ(manifest_requests("beta.json"), 0u);

  // A manifest without this platform's entry.
  server_.serve_bytes(std::string(kBase) + "/latest.json",
                      R"({"version":"2.1.0","platforms":{"windows-x86_64":{}}})");
  reply = call("check_for_update", {{"channel", "stable"}});
  EXPECT_TRUE(updater_error(reply).starts_with("Update metadata (stable) failed: "))
      << reply.error().dump();

  // The failed checks kept the earlier offer.
  auto pending = state_->pending.blocking_read();
  ASSERT_TRUE(*pending);
  EXPECT_EQ((*pending)->descriptor.version, "2.1.0");
}

TEST_F(UpdateCheckTest, TlsIsVerifiedAgainstTheConfiguredAuthorities) {
  publish_manifest("latest.json", "2.1.0");
  // A certificate from another authority is refused: verification stays on.
  TestPki stranger(tmp_.path() / "stranger");
  settings_->ca_file = stranger.ca_file().string();
  auto reply = call("check_for_update", {{"channel", "stable"}});
  EXPECT_TRUE(updater_error(reply).starts_with("Update metadata (stable) failed: "))
      << reply.error().dump();
  EXPECT_EQ(manifest_requests("latest.json"), 0u);

  settings_->ca_file = pki_.ca_file().string();
  EXPECT_TRUE(call("check_for_update", {{"channel", "stable"}}));
}

TEST_F(UpdateCheckTest, RefusalsHappenBeforeAnyNetworkAccess) {
  CapturedLog log;
  publish_manifest("latest.json", "2.1.0");
  struct Row {
    json args;
    std::string error_prefix;
    std::string logged_proxy;
  };
  const Row rows[] = {
      {{{"channel", "stable"}, {"proxy", "127.0.0.1:8080"}},
       "Invalid update proxy config: ",
       "invalid"},
      {{{"channel", "stable"}, {"proxy", "not a url"}}, "Invalid update proxy config: ", "invalid"},
      {{{"channel", "stable"}, {"proxy", "ftp://proxy.example:2121"}},
       "unsupported update proxy",
       "ftp://proxy.example:2121"},
  };
  for (const auto& [args, prefix, logged] : rows) {
    SCOPED_TRACE(args.dump());
    log.clear();
    auto reply = call("check_for_update", args);
    EXPECT_TRUE(updater_error(reply).starts_with(prefix)) << reply.error().dump();
    EXPECT_TRUE(log.contains("updater:check channel=stable proxy=" + logged));
  }
  const auto with_user = json{{"channel", "stable"}, {"proxy", "http://u:secret@127.0.0.1:1/x"}};
  log.clear();
  (void)call("check_for_update", with_user);  // the proxy is unreachable
  EXPECT_TRUE(log.contains("updater:check channel=stable proxy=http://[REDACTED]@127.0.0.1:1"));

  settings_->release_base_url = server_.url(kBase);  // plain http
  EXPECT_EQ(updater_error(call("check_for_update", {{"channel", "stable"}})),
            "The update endpoint URL must use https");

  settings_->pubkey.clear();
  EXPECT_EQ(updater_error(call("check_for_update", {{"channel", "beta"}})),
            "Kestrune update signing is not configured");
  EXPECT_EQ(manifest_requests("latest.json"), 0u);

  // The argument decoding refuses a non-string channel before the body runs.
  auto bad = call("check_for_update", {{"channel", 1}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_string());
}

TEST_F(UpdateCheckTest, AnUpToDateAnswerEmptiesThePendingOffer) {
  publish_manifest("latest.json", "2.1.0");
  ASSERT_TRUE(call("check_for_update", {{"channel", "stable"}}));
  publish_manifest("latest.json", "2.0.0");
  CapturedLog log;
  auto reply = call("check_for_update", {{"channel", "stable"}});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  EXPECT_TRUE(log.contains("updater:check result=up-to-date"));
  EXPECT_FALSE(*state_->pending.blocking_read());
  EXPECT_EQ(updater_error(call("download_update", {{"version", "2.1.0"}})),
            "Check for updates again before downloading");
}

TEST_F(UpdateCheckTest, ANewerCheckSupersedesOneStillRunning) {
  // The first manifest request waits until the test lets it go.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> seen{0};
  server_.handle(std::string(kBase) + "/latest.json", [&](const HttpRequestRecord&) {
    const bool first = seen.fetch_add(1) == 0;
    if (first) released.wait_for(std::chrono::seconds(20));
    return HttpReply{
        .body =
            json{{"version", first ? "2.1.0" : "2.2.0"},
                 {"platforms", {{"linux-x86_64", {{"url", tls_.url("/p")}, {"signature", "x"}}}}}}
                .dump()};
  });
  auto older = std::async(std::launch::async, [&] {
    return call("check_for_update", {{"channel", "stable"}});
  });
  ASSERT_TRUE(server_.wait_for_requests(std::string(kBase) + "/latest.json", 1));
  auto newer = call("check_for_update", {{"channel", "stable"}});
  release.set_value();
  ASSERT_TRUE(newer) << newer.error().dump();
  EXPECT_EQ((*newer)["version"], "2.2.0");
  auto first = older.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), (json{{"Conflict", "A newer update check superseded this result"}}));
  auto pending = state_->pending.blocking_read();
  ASSERT_TRUE(*pending);
  EXPECT_EQ((*pending)->descriptor.version, "2.2.0");
}

}  // namespace update_check_test
}  // namespace kestrune::testing
