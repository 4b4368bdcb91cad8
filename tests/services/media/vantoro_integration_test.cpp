// Media capture with the real engine (vantoro over aria2c), which has no
// streaming-media support: the media routes say so, a probe leaves nothing
// behind, and a download submitted for automatic media handling simply
// downloads and is released.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "services/config/runtime_config.h"
#include "services/config/store.h"
#include "services/downloads/submission.h"
#include "services/http_api/http_test_client.h"
#include "services/http_api/server.h"
#include "services/http_api/state.h"
#include "services/media/media_api_fixture.h"
#include "services/media/runtime.h"
#include "services/media/selection.h"
#include "services/tasks/media.h"
#include "services/tasks/snapshot.h"
#include "services/tasks/task_service.h"
#include "support/engine_fixture.h"
#include "support/eventually.h"
#include "support/fixtures.h"
#include "support/http_server.h"

namespace kestrune::media::vantoro_integration_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class MediaWithRealEngineTest : public testing::AppTest {
 protected:
  MediaWithRealEngineTest() : engine_(tmp_.path() / "engine") {
    engine_.start();
    tasks::TaskServiceOptions options;
    options.rpc.timeout = 10s;
    tasks_ =
        tasks::new_task_service_state(engine_.rpc_port(), engine_.secret(), std::move(options));
    app_->manage(tasks_);
    app_->emplace<MediaState>();
    app_->emplace<tasks::MediaSelectionSeam>(media_selection_seam());
    config_ = std::make_shared<config::RuntimeConfigState>(config::new_runtime_config_state());
    app_->manage(config_);
    app_->emplace<http_api::HttpApiState>();
    const json preferences{{"extensionApiSecret", std::string(testing::kMediaSecret)},
                           {"mediaSelectBeforeDownload", false}};
    auto store = config::open_store(*app_, config::kConfigStore);
    EXPECT_TRUE(store.has_value());
    if (store) (*store)->set("preferences", preferences);
    EXPECT_TRUE(run(config::refresh_runtime_config_state(*config_, preferences)).has_value());
    auto port = run(http_api::http_api_start(*app_, 0));
    EXPECT_TRUE(port.has_value());
    port_ = port.value_or(0);
  }
  ~MediaWithRealEngineTest() override {
    run(http_api::stop_http_api_on_exit(*app_));
    if (engine_.running()) engine_.stop();
  }

  testing::Reply call(const char* method, const std::string& path, const std::string& body = {}) {
    testing::Headers headers{{"Authorization", "Bearer " + std::string(testing::kMediaSecret)},
                             {"Content-Type", "application/json"}};
    return testing::http_call(port_, method, "/media/v2" + path, headers, body);
  }
  std::size_t engine_tasks() {
    auto snapshot = run(tasks::fetch_raw_snapshot(*tasks_, true));
    EXPECT_TRUE(snapshot.has_value());
    return snapshot ? snapshot->size() : 0;
  }

  testing::HttpServer files_;
  testing::EngineFixture engine_;
  std::shared_ptr<tasks::TaskServiceState> tasks_;
  std::shared_ptr<config::RuntimeConfigState> config_;
  std::uint16_t port_ = 0;
};

TEST_F(MediaWithRealEngineTest, MediaCaptureIsUnavailableAndAProbeLeavesNothingBehind) {
  const testing::Reply capabilities = call("GET", "/capabilities");
  EXPECT_EQ(capabilities.status, 503u);
  EXPECT_EQ(capabilities.body, R"({"error":"integration_unavailable"})");
  EXPECT_EQ(capabilities.header("cache-control"), "no-store");

  const std::string id = testing::op_id(1);
  files_.serve_bytes("/show.m3u8", "#EXTM3U\n");
  const testing::Reply probe =
      call("POST", "/probes", testing::probe_body(id, files_.url("/show.m3u8")).dump());
  EXPECT_EQ(probe.status, 503u);
  EXPECT_EQ(probe.body, R"({"error":"integration_unavailable"})");
  EXPECT_EQ(call("GET", "/probes/" + id).status, 404u);
  EXPECT_TRUE(run(tasks::hidden_tasks(tasks_->policy)).empty());
  EXPECT_EQ(engine_tasks(), 0u);
}

TEST_F(MediaWithRealEngineTest, AnAutomaticMediaDownloadDownloadsAndIsReleased) {
  const std::string body(64 * 1024, 'm');
  files_.serve_bytes("/clip.bin", body);
  downloads::DownloadRequest request{downloads::UriSource{{files_.url("/clip.bin")}},
                                     json::object(), std::nullopt};
  auto gid = run(downloads::submit_download(*app_, std::move(request)));
  ASSERT_TRUE(gid.has_value()) << gid.error().to_string();
  EXPECT_FALSE(run(tasks::is_hidden_task(tasks_->policy, *gid)));
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto task = run(tasks::tell_status(*tasks_, *gid));
        return task && task->status == "complete";
      },
      20s));
  EXPECT_EQ(testing::read_file(engine_.download_dir() / "clip.bin"), body);
  // The policy lets it go and ends; nothing stays marked or hidden.
  EXPECT_TRUE(testing::eventually(
      [&] {
        return !run(tasks::is_media_task(tasks_->policy, *gid)) &&
               !tasks_->media_policy_running.load();
      },
      10s));
  EXPECT_TRUE(run(tasks::hidden_tasks(tasks_->policy)).empty());

  // The front end's confirmation of a task that is no media presentation.
  auto confirmed = run(tasks::confirm_media(*app_, *tasks_, *gid, json::object()));
  ASSERT_FALSE(confirmed.has_value());
  EXPECT_EQ(confirmed.error().to_string(), "Aria2 RPC error: The task is not a media presentation");
}

}  // namespace
}  // namespace kestrune::media::vantoro_integration_test
