// Media capture with the real engine (vantoro over aria2c and its FFmpeg
// worker) and the real event listener and history database: a capture goes
// from the probe route to a playable file and a history row, a collection the
// extension uploaded through the capture routes becomes one file, a DRM-marked
// DASH manifest is refused, and a download submitted for automatic media
// handling that is no media simply downloads and is released.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "database/history.h"
#include "database/history_db.h"
#include "services/config/runtime_config.h"
#include "services/config/store.h"
#include "services/downloads/submission.h"
#include "services/events/listener.h"
#include "services/http_api/http_test_client.h"
#include "services/http_api/server.h"
#include "services/http_routes/state.h"
#include "services/media/media_api_fixture.h"
#include "services/media/reconcile.h"
#include "services/media/routes.h"
#include "services/media/runtime.h"
#include "services/media/selection.h"
#include "services/media/submission.h"
#include "services/monitor/lifecycle.h"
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

// Builds the program's media path around a real engine process: task service, media runtime, HTTP
// routes, history database and event listener, with a local file server as the remote site. A test
// sends the HTTP requests a browser would, then polls the engine, the history database and the
// recorded shell events, because those change on their own time. The constructor's order matters:
// the engine must run before its port is read, and the listener starts last, once the tasks and
// the database it works with are in place. The destructor takes the listener and the server down
// while the engine still runs.
class MediaWithRealEngineTest : public testing::AppTest {
 protected:
  MediaWithRealEngineTest() : engine_(tmp_.path() / "engine") {
    engine_.start();
    tasks::TaskServiceOptions options;
    // A single RPC may take up to ten seconds, well inside the longer waits the tests put around
    // it.
    options.rpc.timeout = 10s;
    tasks_ =
        tasks::new_task_service_state(engine_.rpc_port(), engine_.secret(), std::move(options));
    app_->manage(tasks_);
    // As the program starts it: the runtime's passes deliver the life-cycle
    // events held back while a submitted task was still hidden (a download
    // that ends before its submission is done, on a slow machine).
    app_->emplace<MediaState>(media_runtime_task_spawner(ReconcileSteps{
        &start_media_submission, &cancel_media_operation, &discard_media_task,
        [this](aria2::Aria2Task task, std::string tag, bool announce) {
          return monitor::process_task_lifecycle(monitor::lifecycle_states(*app_), std::move(task),
                                                 std::move(tag), announce);
        }}));
    // Without this the front end's confirmation would answer that media selection is not
    // available.
    app_->emplace<tasks::MediaSelectionSeam>(media_selection_seam());
    config_ = std::make_shared<config::RuntimeConfigState>(config::new_runtime_config_state());
    app_->manage(config_);
    app_->emplace<http_api::HttpApiState>(http_api::EnginePhaseReader{},
                                          media::media_http_routes());
    // The secret is the one the request helpers send as their bearer token, so the two must stay
    // equal.
    const json preferences{{"extensionApiSecret", std::string(testing::kMediaSecret)},
                           {"mediaSelectBeforeDownload", false}};
    auto store = config::open_store(*app_, config::kConfigStore);
    EXPECT_TRUE(store.has_value());
    // The preferences go both to the store and to the runtime state, so whichever of them a
    // component reads, it finds the same secret. Both are written before the server starts taking
    // requests.
    if (store) (*store)->set("preferences", preferences);
    EXPECT_TRUE(run(config::refresh_runtime_config_state(*config_, preferences)).has_value());
    // Port 0 lets the system pick a free port; the one actually bound comes back and is used for
    // every request.
    auto port = run(http_api::http_api_start(*app_, 0));
    EXPECT_TRUE(port.has_value());
    port_ = port.value_or(0);
    // The app owns the database state and this pointer only borrows it. It is opened before the
    // listener starts, so an early completion already has somewhere to go.
    db_ = &app_->emplace<database::DatabaseState>(*runtime_);
    EXPECT_TRUE(run(database::open_database_state(*app_)).has_value());
    listener_ = services::events::spawn_aria2_event_listener(*app_, tasks_);
  }
  ~MediaWithRealEngineTest() override {
    // The listener is stopped first, while the engine it listens to is still there. It is empty if
    // the constructor did not get that far.
    if (listener_) run(services::stop_joinable_service(std::move(*listener_)));
    run(http_api::stop_http_api_on_exit(*app_));
    if (engine_.running()) engine_.stop();
  }

  // The browser extension's own calls to the capture routes.
  testing::Reply extension_call(const char* method, const std::string& path,
                                const std::string& body = {}, testing::Headers more = {}) {
    testing::Headers headers{{"Authorization", "Bearer " + std::string(testing::kMediaSecret)},
                             {"Origin", "chrome-extension://abcdefghijklmnop"},
                             {"x-kestrune-client", "kestrune-browser"}};
    // Extra headers, such as the upload offset, are added to the fixed ones; nothing is replaced.
    for (auto& h : more) headers.push_back(std::move(h));
    return testing::http_call(port_, method, "/media/v2" + path, headers, body);
  }

  // Probes `source` through the probe route until it settles; its view.
  json probe_until_settled(const std::string& id, const json& body) {
    // The id must be the one inside the body, since the polling below asks for it by path.
    const testing::Reply probe = call("POST", "/probes", body.dump());
    EXPECT_EQ(probe.status, 200u) << probe.body;
    // Declared outside the polling lambda so that the last answer outlives it; after a timeout the
    // caller still gets that answer to print.
    json view;
    EXPECT_TRUE(testing::eventually(
        [&] {
          const testing::Reply r = call("GET", "/probes/" + id);
          // Parsing does not throw: a body that is not JSON gives a discarded value, which is no
          // object, so polling goes on.
          view = json::parse(r.body, nullptr, false);
          // Anything but "probing" ends the wait, including an answer with no state, so callers
          // must check which state they got.
          return view.is_object() && view.value("state", "") != "probing";
        },
        60s));
    return view;
  }

  // Submits the selection and waits for the download to end; its gid.
  std::string submit_and_finish(const std::string& id, const json& submit) {
    const testing::Reply submitted = call("POST", "/probes/" + id + "/submit", submit.dump());
    EXPECT_EQ(submitted.status, 200u) << submitted.body;
    const json reply = json::parse(submitted.body, nullptr, false);
    // An unusable reply yields an empty gid, which the caller has to test before using it.
    if (!reply.is_object() || !reply["gid"].is_string()) return {};
    const std::string gid = reply["gid"];
    EXPECT_TRUE(testing::eventually(
        [&] {
          auto task = run(tasks::tell_status(*tasks_, gid));
          // Waiting for an error as well as for completion ends a failed download at once instead
          // of after 90 seconds. The caller must therefore check the status itself.
          return task && (task->status == "complete" || task->status == "error");
        },
        90s));
    return gid;
  }

  std::optional<database::HistoryRecord> history_row(const std::string& gid) {
    auto record = run(database::get_history_record(*db_, gid));
    // A failed query and a missing row both come back empty, so this can be polled while the row
    // is still on its way.
    return record ? *record : std::nullopt;
  }

  // Sends no Origin or client header, unlike the extension's own calls.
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

  // Members are destroyed in reverse order, so the file server outlives the engine that downloads
  // from it.
  testing::HttpServer files_;
  testing::EngineFixture engine_;
  std::shared_ptr<tasks::TaskServiceState> tasks_;
  std::shared_ptr<config::RuntimeConfigState> config_;
  std::uint16_t port_ = 0;
  database::DatabaseState* db_ = nullptr;
  std::optional<services::EventListenerHandle> listener_;
};

TEST_F(MediaWithRealEngineTest, ACaptureGoesFromProbeToAPlayableFile) {
  const testing::Reply capabilities = call("GET", "/capabilities");
  EXPECT_EQ(capabilities.status, 200u) << capabilities.body;
  // Compared as text, so the order of the keys and the list of kinds are fixed as well.
  EXPECT_EQ(capabilities.body,
            R"({"product":"kestrune","protocolVersion":2,"requestContexts":true,)"
            R"("sourceKinds":["hls","dash","collection"]})");

  const auto dir = tmp_.path() / "media";
  ASSERT_TRUE(testing::media::make_hls_master(dir));
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The generated files keep their names under one path, so relative references between the
    // playlists and their segments still resolve.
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
  // The wait also ends on failure; the dump then shows the reason the view gives.
  ASSERT_EQ(view["state"], "ready") << view.dump();
  // A reference into the view, which must not be polled into again while this is in use.
  const json& presentation = view["presentation"];
  EXPECT_EQ(presentation["kind"], "hls");
  EXPECT_EQ(presentation["tracks"].size(), 5u);
  // The probe's own default tracks are submitted, so the test does not depend on how track ids are
  // formed.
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
  // Asked again because the record seen while polling lived only inside the lambda.
  const auto task = run(tasks::tell_status(*tasks_, gid));
  ASSERT_TRUE(task.has_value());
  ASSERT_EQ(task->status, "complete");
  const auto file = engine_.download_dir() / "Concert.mkv";
  const json streams = testing::media::probe_file(file);
  // Five tracks were offered, and the file holds just the chosen video and audio.
  EXPECT_EQ(testing::media::stream_codecs(streams), (std::vector<std::string>{"h264", "aac"}));
  EXPECT_NEAR(testing::media::duration_of(streams), 4.0, 0.5);

  // The task monitor writes its history row and announces it.
  ASSERT_TRUE(testing::eventually([&] { return history_row(gid).has_value(); }, 30s));
  const database::HistoryRecord record = *history_row(gid);
  EXPECT_EQ(record.status, "complete");
  EXPECT_EQ(record.task_type, "media");
  EXPECT_EQ(record.name, "Concert.mkv");
  // The recorded length is the size of the finished file on disk.
  EXPECT_EQ(record.total_length, static_cast<std::int64_t>(std::filesystem::file_size(file)));
  // The metadata is optional, so it is checked before being parsed below.
  ASSERT_TRUE(record.meta.has_value());
  EXPECT_EQ(json::parse(*record.meta)["media"]["protocol"], "hls") << *record.meta;
  // Announced separately from the row, so it needs its own wait.
  ASSERT_TRUE(testing::eventually(
      [&] { return !shell_->events_named("task-monitor:complete").empty(); }, 10s));
  EXPECT_EQ(shell_->events_named("task-monitor:complete")[0].payload["gid"], gid);
}

TEST_F(MediaWithRealEngineTest, ACollectionUploadedThroughTheCaptureRoutesBecomesOneFile) {
  const auto dir = tmp_.path() / "media";
  std::filesystem::create_directories(dir);
  namespace mm = testing::media;
  // Four seconds of video without sound; the audio is made as a separate file so that joining the
  // two is left to the engine.
  ASSERT_EQ(mm::run_tool(mm::with_quiet(
                {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=4", "-c:v", "libx264",
                 "-preset", "ultrafast", "-pix_fmt", "yuv420p", (dir / "video.mp4").string()})),
            0);
  // Three seconds of sound with its language tagged in the file, which is the only place the
  // French tag checked at the end comes from.
  ASSERT_EQ(mm::run_tool(
                mm::with_quiet({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "aac",
                                "-metadata:s:a:0", "language=fra", (dir / "audio.m4a").string()})),
            0);
  // The extension uploads each stream in resumable chunks, then seals the capture.
  const std::string capture = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
  // The capture is opened under its id first, the streams are uploaded beneath that id, and the
  // seal comes last.
  ASSERT_EQ(extension_call("POST", "/assets/" + capture).status, 200u);
  for (const auto& [stream, name] :
       std::vector<std::pair<std::string, std::string>>{{"0", "video.mp4"}, {"1", "audio.m4a"}}) {
    const std::string bytes = testing::read_file(dir / name);
    // An odd size works too: 101 bytes split into 50 and 51, because the second chunk takes
    // everything that is left.
    const std::size_t half = bytes.size() / 2;
    for (const auto& [offset, chunk] : std::vector<std::pair<std::size_t, std::string>>{
             {0, bytes.substr(0, half)}, {half, bytes.substr(half)}}) {
      // The offset header says where the chunk begins, which equals the number of bytes already
      // sent: 0, then half.
      const testing::Reply put = extension_call("PUT", "/assets/" + capture + "/" + stream, chunk,
                                                {{"x-upload-offset", std::to_string(offset)}});
      ASSERT_EQ(put.status, 200u) << put.body;
    }
  }
  const testing::Reply sealed = extension_call("POST", "/assets/" + capture + "/seal");
  ASSERT_EQ(sealed.status, 200u) << sealed.body;

  // The engine reads the streams back from this program's own server. The path ends in a slash so
  // that the stream number can be appended.
  const std::string asset =
      "http://127.0.0.1:" + std::to_string(port_) + "/media/v2/assets/" + capture + "/";
  // The tracks point straight at the uploaded files, so no manifests or keys are needed. The audio
  // is shifted by 1,500 ms against the video.
  const json input{{"manifests", json::array()},
                   {"tracks", json::array({{{"id", "cv"},
                                            {"type", "video"},
                                            {"urls", json::array({asset + "0"})},
                                            {"offsetMs", 0}},
                                           {{"id", "ca"},
                                            {"type", "audio"},
                                            {"urls", json::array({asset + "1"})},
                                            {"offsetMs", 1500}}})},
                   {"keys", json::array()}};
  const std::string id = testing::op_id(3);
  // The page address is not served by the file server in this test; the media come from the tracks
  // of the input alone.
  const json view = probe_until_settled(
      id, testing::probe_body(id, files_.url("/watch/stream"),
                              {{"kind", "collection"}, {"mime", "video/mp4"}, {"input", input}}));
  ASSERT_EQ(view["state"], "ready") << view.dump();
  const json& tracks = view["presentation"]["tracks"];
  ASSERT_EQ(tracks.size(), 2u) << tracks.dump();
  // The ids given in the input are used to select the tracks, so the probe has to keep them.
  const std::string gid =
      submit_and_finish(id, testing::submit_body(testing::op_id(4), "mkv", "cv", "ca"));
  ASSERT_FALSE(gid.empty());
  auto task = run(tasks::tell_status(*tasks_, gid));
  ASSERT_TRUE(task.has_value());
  ASSERT_EQ(task->status, "complete");
  // The path is taken from the engine's record, so the test assumes nothing about the file's name.
  const json streams = mm::probe_file(task->files.at(0).path);
  EXPECT_EQ(mm::stream_codecs(streams), (std::vector<std::string>{"h264", "aac"}));
  // Index 1 is the audio, as the codec order above has just shown. The tag survives from the
  // uploaded file into the joined one.
  EXPECT_EQ(streams["streams"][1]["tags"].value("language", ""), "fra");
  // The audio starts 1.5 s in and lasts 3 s.
  EXPECT_NEAR(mm::duration_of(streams), 4.5, 0.5);
  ASSERT_TRUE(testing::eventually([&] { return history_row(gid).has_value(); }, 30s));
  EXPECT_EQ(history_row(gid)->task_type, "media");
}

TEST_F(MediaWithRealEngineTest, ADashManifestThatNeedsALicenceIsRefusedAsProtected) {
  // Only the manifest is served. Its template would turn representation 0 into init-0.m4s beside
  // it, the very path whose request count is checked below.
  files_.serve_bytes("/drm/manifest.mpd",
                     R"(<?xml version="1.0" encoding="utf-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT4S"
     minBufferTime="PT1S" profiles="urn:mpeg:dash:profile:isoff-live:2011">
  <Period id="0" start="PT0S">
    <AdaptationSet id="0" contentType="video" mimeType="video/mp4" segmentAlignment="true">
      <ContentProtection schemeIdUri="urn:mpeg:dash:mp4protection:2011" value="cenc"/>
      <ContentProtection schemeIdUri="urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed"/>
      <Representation id="0" codecs="avc1.64000c" bandwidth="200000" width="160" height="120">
        <SegmentTemplate timescale="1000" duration="1000" initialization="init-$RepresentationID$.m4s"
                         media="chunk-$RepresentationID$-$Number$.m4s" startNumber="1"/>
      </Representation>
    </AdaptationSet>
  </Period>
</MPD>
)");
  const std::string id = testing::op_id(5);
  const json view = probe_until_settled(
      id, testing::probe_body(id, files_.url("/drm/manifest.mpd"),
                              {{"kind", "dash"}, {"mime", "application/dash+xml"}}));
  EXPECT_EQ(view["state"], "failed") << view.dump();
  // The error code matters here: a probe that merely failed to fetch the segments, which are not
  // served, would also end as "failed".
  EXPECT_EQ(view["error"], "protected_media") << view.dump();
  // Nothing of the protected media was fetched.
  EXPECT_EQ(files_.request_count("/drm/init-0.m4s"), 0u);
}

TEST_F(MediaWithRealEngineTest, AnAutomaticMediaDownloadDownloadsAndIsReleased) {
  // 65,536 equal bytes, which no demuxer could take for a presentation.
  const std::string body(64 * 1024, 'm');
  files_.serve_bytes("/clip.bin", body);
  downloads::DownloadRequest request{downloads::UriSource{{files_.url("/clip.bin")}},
                                     json::object(), std::nullopt};
  auto gid =
      run(downloads::submit_download(downloads::submission_states(*app_), std::move(request)));
  ASSERT_TRUE(gid.has_value()) << gid.error().to_string();
  // By the time the submission returns, the task must already be visible to the user.
  EXPECT_FALSE(run(tasks::is_hidden_task(tasks_->policy, *gid)));
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto task = run(tasks::tell_status(*tasks_, *gid));
        // Only completion ends this wait, so a download that fails shows up as a timeout.
        return task && task->status == "complete";
      },
      20s));
  EXPECT_EQ(testing::read_file(engine_.download_dir() / "clip.bin"), body);
  // The policy lets it go and ends; nothing stays marked or hidden.
  EXPECT_TRUE(testing::eventually(
      [&] {
        // The mark and the running policy are cleared at different moments, so both must hold in
        // the same poll before the hidden set is looked at.
        return !run(tasks::is_media_task(tasks_->policy, *gid)) &&
               !tasks_->media_policy_running.load();
      },
      10s));
  EXPECT_TRUE(run(tasks::hidden_tasks(tasks_->policy)).empty());

  // The front end's confirmation of a task that is no media presentation.
  auto confirmed = run(tasks::confirm_media(*app_, *tasks_, *gid, json::object()));
  // A media task that is complete would be accepted and merely saved; this one is refused because
  // it has no presentation at all.
  ASSERT_FALSE(confirmed.has_value());
  EXPECT_EQ(confirmed.error().to_string(), "Aria2 RPC error: The task is not a media presentation");
}

}  // namespace
}  // namespace kestrune::media::vantoro_integration_test
