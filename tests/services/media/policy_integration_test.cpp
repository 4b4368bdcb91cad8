// The automatic media selection against the scripted engine's media
// extension, passes stepped on an injected clock: a media download submitted
// for automatic handling is confirmed once the engine waits for its
// selection, every other managed task is released by the rules, and the task
// ends when nothing is managed any more.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "services/downloads/submission.h"
#include "services/media/media_api_fixture.h"
#include "services/media/policy.h"
#include "support/captured_log.h"
#include "support/manual_clock.h"

namespace kestrune::media::policy_integration_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class MediaPolicyTest : public testing::MediaApiTest {
 protected:
  MediaPolicyTest() {
    app_->emplace<ClockState>(ClockState{clock_});
    set_preferences({{"mediaSelectBeforeDownload", false}});
  }
  ~MediaPolicyTest() override {
    // Let a policy task still looping see an empty set and end.
    run(tasks::clear_media_tasks(tasks_->policy));
    clock_->advance(10s);
    testing::eventually([&] { return !running(); }, 5s);
  }

  bool running() const { return tasks_->media_policy_running.load(); }
  // Waits until the policy has asked for its n-th sleep and sleeps in it.
  bool wait_pass(std::size_t n) {
    return testing::eventually(
        [&] { return clock_->requested().size() >= n && clock_->sleepers() >= 1; }, 10s);
  }
  // An engine task added as a managed media download would be.
  void managed_task(const std::string& gid, const std::string& url) {
    json options{{"gid", gid}, {"media-pause-after-probe", "true"}};
    auto added = run(tasks::add_uri(*tasks_, {url}, options));
    ASSERT_TRUE(added.has_value());
    run(tasks::set_media_task(tasks_->policy, gid, true));
  }
  std::vector<std::string> pause_events() {
    std::vector<std::string> gids;
    for (const auto& e : shell_->events_named("aria2-event:download-pause")) {
      gids.push_back(e.payload.value("gid", ""));
    }
    return gids;
  }

  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
};

TEST_F(MediaPolicyTest, AnAutomaticDownloadIsConfirmedOnceTheEngineWaitsThenThePolicyEnds) {
  const std::string url = "https://cdn.example/auto.m3u8";
  engine_.source(url, {.inspect_looks = 1});
  downloads::DownloadRequest request{downloads::UriSource{{url}}, json::object(), std::nullopt};
  auto gid =
      run(downloads::submit_download(downloads::submission_states(*app_), std::move(request)));
  ASSERT_TRUE(gid.has_value()) << gid.error().to_string();
  // A generated gid, selection-managed (so listed, marked) and never hidden.
  EXPECT_EQ(engine_.options(*gid)["gid"], *gid);
  EXPECT_TRUE(managed(*gid));
  EXPECT_FALSE(hidden(*gid));
  EXPECT_TRUE(running());

  // First pass: the engine still inspects; nothing happens.
  ASSERT_TRUE(wait_pass(1));
  EXPECT_TRUE(engine_.calls("aria2.changeOption").empty());
  EXPECT_TRUE(managed(*gid));

  // Second pass: paused for its selection, confirmed with the engine's own choice.
  clock_->advance(1s);
  ASSERT_TRUE(wait_pass(2));
  const auto changes = engine_.calls("aria2.changeOption");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0][1], json::object({{"media-pause-after-probe", "false"}}));
  EXPECT_EQ(engine_.calls("aria2.unpause").size(), 1u);
  EXPECT_FALSE(engine_.calls("aria2.saveSession").empty());
  EXPECT_FALSE(managed(*gid));
  EXPECT_EQ(pause_events(), std::vector<std::string>{*gid});
  EXPECT_EQ(engine_.task(*gid)["status"], "active");

  // Nothing left to watch: the task gives its flag back and ends.
  clock_->advance(1s);
  EXPECT_TRUE(testing::eventually([&] { return !running(); }, 5s));
  EXPECT_EQ(clock_->requested().size(), 2u);
}

TEST_F(MediaPolicyTest, OnePassReleasesWhatNeedsNoChoiceAndAnnouncesTheFirstOnly) {
  engine_.source("https://cdn.example/inspecting.m3u8", {.inspect_looks = 1000});
  engine_.source("https://cdn.example/live.m3u8", {.live = "true", .inspect_looks = 0});
  engine_.source("https://cdn.example/held.m3u8", {.inspect_looks = 1000});
  engine_.source("https://cdn.example/broken.m3u8",
                 {.fail_code = "protected_media", .inspect_looks = 0});
  // Snapshot order: active (plain, inspecting), waiting (live, held), stopped (broken).
  managed_task("00000000000000a1", "https://files.example/plain.bin");
  managed_task("00000000000000a2", "https://cdn.example/inspecting.m3u8");
  managed_task("00000000000000a3", "https://cdn.example/live.m3u8");
  managed_task("00000000000000a4", "https://cdn.example/held.m3u8");
  engine_.set_status("00000000000000a4", "paused", "paused");
  managed_task("00000000000000a5", "https://cdn.example/broken.m3u8");

  spawn_media_policy(*app_, tasks_);
  ASSERT_TRUE(wait_pass(1));
  EXPECT_FALSE(managed("00000000000000a1"));  // downloading, no media record
  EXPECT_TRUE(managed("00000000000000a2"));   // the engine still inspects
  EXPECT_FALSE(managed("00000000000000a3"));  // live: left to the user
  EXPECT_FALSE(managed("00000000000000a4"));  // paused otherwise
  EXPECT_FALSE(managed("00000000000000a5"));  // failed
  EXPECT_TRUE(engine_.calls("aria2.changeOption").empty());
  EXPECT_EQ(pause_events(), std::vector<std::string>{"00000000000000a1"});
}

TEST_F(MediaPolicyTest, AFailedConfirmationIsLoggedOnceAndReleased) {
  testing::CapturedLog logs;
  engine_.source("https://cdn.example/refused.m3u8", {.inspect_looks = 0});
  managed_task("00000000000000b1", "https://cdn.example/refused.m3u8");
  engine_.refuse_change_option("No such option");
  spawn_media_policy(*app_, tasks_);
  ASSERT_TRUE(wait_pass(1));
  EXPECT_FALSE(managed("00000000000000b1"));
  EXPECT_TRUE(
      logs.contains(log::Level::Debug, kPolicyLogTarget,
                    "media: automatic selection failed: Aria2 RPC error [1]: No such option"));
  clock_->advance(1s);
  EXPECT_TRUE(testing::eventually([&] { return !running(); }, 5s));
  EXPECT_EQ(engine_.calls("aria2.changeOption").size(), 1u);
  EXPECT_TRUE(engine_.calls("aria2.unpause").empty());
}

TEST_F(MediaPolicyTest, AMissingTaskIsReleasedAfterThirtySecondsWithoutAnnouncement) {
  engine_.source("https://cdn.example/slow.m3u8", {.inspect_looks = 1000});
  managed_task("00000000000000c1", "https://cdn.example/slow.m3u8");
  run(tasks::set_media_task(tasks_->policy, "00000000000000c2", true));  // not in the engine
  spawn_media_policy(*app_, tasks_);
  ASSERT_TRUE(wait_pass(1));
  clock_->advance(29s);
  ASSERT_TRUE(wait_pass(2));
  EXPECT_TRUE(managed("00000000000000c2"));
  clock_->advance(1s);
  ASSERT_TRUE(wait_pass(3));
  EXPECT_FALSE(managed("00000000000000c2"));
  EXPECT_TRUE(managed("00000000000000c1"));
  EXPECT_TRUE(pause_events().empty());
}

TEST_F(MediaPolicyTest, OneTaskAtATimeRetryingAFailedSnapshotAndEndingAfterAnEngineStart) {
  engine_.source("https://cdn.example/slow.m3u8", {.inspect_looks = 1000});
  managed_task("00000000000000d1", "https://cdn.example/slow.m3u8");
  engine_.engine().on_next("aria2.tellActive", testing::ScriptedReply::error(1, "busy"));
  spawn_media_policy(*app_, tasks_);
  spawn_media_policy(*app_, tasks_);
  ASSERT_TRUE(wait_pass(1));
  EXPECT_EQ(clock_->sleepers(), 1u);
  EXPECT_EQ(clock_->requested().front(), std::chrono::steady_clock::duration(2s));
  clock_->advance(2s);
  ASSERT_TRUE(wait_pass(2));
  EXPECT_EQ(clock_->requested().back(), std::chrono::steady_clock::duration(1s));

  // A forced pause takes the task out of the automatic selection.
  ASSERT_TRUE(run(tasks::force_pause(*tasks_, "00000000000000d1")).has_value());
  EXPECT_FALSE(managed("00000000000000d1"));
  // An engine start empties the set: the policy ends at its next pass.
  run(tasks::set_media_task(tasks_->policy, "00000000000000d2", true));
  run(tasks::reset_task_service(*tasks_));
  clock_->advance(1s);
  EXPECT_TRUE(testing::eventually([&] { return !running(); }, 5s));
  EXPECT_TRUE(engine_.calls("aria2.changeOption").empty());
}

}  // namespace
}  // namespace kestrune::media::policy_integration_test
