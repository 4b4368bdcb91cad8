// Media capture with the real engine (vantoro over aria2c and its FFmpeg
// worker): a capture goes from the probe route to a playable file, and a
// download submitted for automatic media handling that is no media simply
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
#include "vantoro/media_maker.h"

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

TEST_F(MediaWithRealEngineTest, ACaptureGoesFromProbeToAPlayableFile) {
  const testing::Reply capabilities = call("GET", "/capabilities");
  EXPECT_EQ(capabilities.status, 200u) << capabilities.body;
  EXPECT_EQ(capabilities.body,
            R"({"product":"kestrune","protocolVersion":2,"requestContexts":true,)"
            R"("sourceKinds":["hls","dash","collection"]})");

  const auto dir = tmp_.path() / "media";
  ASSERT_TRUE(testing::media::make_hls_master(dir));
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files_.serve_file("/show/" + entry.path().filename().string(), entry.path());
  }
  const std::string id = testing::op_id(1);
  const testing::Reply probe =
      call("POST", "/probes", testing::probe_body(id, files_.url("/show/master.m3u8")).dump());
  ASSERT_EQ(probe.status, 200u) << probe.body;
  json view;
  ASSERT_TRUE(testing::eventually(
      [&] {
        const testing::Reply r = call("GET", "/probes/" + id);
        view = json::parse(r.body, nullptr, false);
        return view.is_object() && view.value("state", "") != "probing";
      },
      60s));
  ASSERT_EQ(view["state"], "ready") << view.dump();
  const json& presentation = view["presentation"];
  EXPECT_EQ(presentation["kind"], "hls");
  EXPECT_EQ(presentation["tracks"].size(), 5u);
  const json defaults = presentation["defaults"];
  json submit =
      testing::submit_body(testing::op_id(2), "mkv", defaults["videoId"], defaults["audioId"]);
  const testing::Reply submitted = call("POST", "/probes/" + id + "/submit", submit.dump());
  ASSERT_EQ(submitted.status, 200u) << submitted.body;
  const std::string gid = json::parse(submitted.body)["gid"];
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto task = run(tasks::tell_status(*tasks_, gid));
        return task && (task->status == "complete" || task->status == "error");
      },
      90s));
  const auto task = run(tasks::tell_status(*tasks_, gid));
  ASSERT_TRUE(task.has_value());
  ASSERT_EQ(task->status, "complete");
  const auto file = engine_.download_dir() / "Concert.mkv";
  const json streams = testing::media::probe_file(file);
  EXPECT_EQ(testing::media::stream_codecs(streams), (std::vector<std::string>{"h264", "aac"}));
  EXPECT_NEAR(testing::media::duration_of(streams), 4.0, 0.5);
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
