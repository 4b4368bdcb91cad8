// The engine's media downloads for real: the built vantoro and its FFmpeg
// worker over ffmpeg-made HLS and DASH served by the local test server.
// Loopback only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "support/engine_fixture.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "vantoro/media_maker.h"

namespace kestrune::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace mm = kestrune::testing::media;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

const json* track_by(const json& tracks, const std::string& type, const std::string& key,
                     const std::string& value) {
  for (const auto& t : tracks) {
    if (t["type"] == type && t[key] == value) return &t;
  }
  return nullptr;
}

class MediaEngineTest : public SandboxTest {
 protected:
  MediaEngineTest() : media_dir_(tmp_.path() / "media"), engine_(tmp_.path() / "engine") {}

  void serve_dir(const std::string& prefix, ResourceOptions options = {}) {
    for (const auto& entry : std::filesystem::directory_iterator(media_dir_)) {
      server_.serve_file(prefix + "/" + entry.path().filename().string(), entry.path(), options);
    }
  }

  std::string add_media(const std::string& url, const std::string& kind, json options = {}) {
    json o{{"media", kind},
           {"media-pause-after-probe", "true"},
           {"media-format", "mp4"},
           {"media-input", R"({"manifests":[],"tracks":[],"keys":[]})"},
           {"media-request-contexts", "[]"},
           {"media-subtitles", "best"},
           {"filename-hint", "Show"},
           {"auto-file-renaming", "true"}};
    if (options.is_object()) {
      for (const auto& [k, v] : options.items()) o[k] = v;
    }
    const json gid = rpc("aria2.addUri", json::array({json::array({url}), o}));
    return gid.is_string() ? gid.get<std::string>() : std::string{};
  }

  json status(const std::string& gid) { return rpc("aria2.tellStatus", json::array({gid})); }

  // Waits until the task leaves its busy states; returns its last status.
  json settle(const std::string& gid, std::chrono::milliseconds timeout = 90s) {
    json last;
    wait_until(
        [&] {
          last = status(gid);
          const std::string s = last["status"];
          const std::string m = last["media"]["state"];
          return s == "error" || s == "complete" || s == "removed" ||
                 (s == "paused" && m == "awaiting-selection");
        },
        timeout);
    return last;
  }

  // A call's result; a failed call fails the test with the engine's own words.
  json rpc(std::string_view method, json params = json::array()) {
    try {
      return engine_.result(method, std::move(params));
    } catch (const std::exception& e) {
      ADD_FAILURE() << method << ": " << e.what() << "\n" << engine_.stderr_text();
      return nullptr;
    }
  }

  // The task and the engine's log, for a failure message.
  std::string why(const json& task) {
    std::string log = mm::slurp(engine_.log_path());
    if (log.size() > 4000) log = log.substr(log.size() - 4000);
    return task.dump() + "\n" + log + "\n" + engine_.stderr_text();
  }

  void select(const std::string& gid, json options) {
    options["media-pause-after-probe"] = "false";
    EXPECT_EQ(rpc("aria2.changeOption", json::array({gid, options})), "OK");
    EXPECT_EQ(rpc("aria2.unpause", json::array({gid})), gid);
  }

  std::filesystem::path media_dir_;
  HttpServer server_;
  EngineFixture engine_;
};

TEST_F(MediaEngineTest, TheVersionNamesTheMediaFeatures) {
  engine_.start();
  const json version = rpc("aria2.getVersion");
  const std::set<std::string> media(version["mediaFeatures"].begin(),
                                    version["mediaFeatures"].end());
  EXPECT_EQ(media, (std::set<std::string>{"captured-inputs", "request-contexts", "stable-track-ids",
                                          "structured-errors"}));
  const auto& enabled = version["enabledFeatures"];
  EXPECT_NE(std::find(enabled.begin(), enabled.end(), json("HLS/DASH")), enabled.end());
}

TEST_F(MediaEngineTest, ProbesAnHlsMasterAndWritesTheChosenTracksIntoOneFile) {
  ASSERT_TRUE(mm::make_hls_master(media_dir_));
  serve_dir("/show");
  engine_.start();
  EngineNotifications events(engine_.rpc_port());

  const std::string url = server_.url("/show/master.m3u8");
  const std::string gid = add_media(url, "hls", {{"gid", "00000000000000a1"}});
  EXPECT_EQ(gid, "00000000000000a1");
  const json probed = settle(gid);
  ASSERT_EQ(probed["status"], "paused") << why(probed);
  const json& m = probed["media"];
  EXPECT_EQ(m["state"], "awaiting-selection");
  EXPECT_EQ(m["protocol"], "hls");
  EXPECT_EQ(m["live"], "false");
  EXPECT_NEAR(std::stoi(m["duration"].get<std::string>()), 4000, 500);
  const json& tracks = m["tracks"];
  ASSERT_EQ(tracks.size(), 5u) << tracks.dump();
  const json* hi = track_by(tracks, "video", "width", "160");
  const json* lo = track_by(tracks, "video", "width", "80");
  const json* en = track_by(tracks, "audio", "language", "en");
  const json* de = track_by(tracks, "audio", "language", "de");
  const json* subs = track_by(tracks, "subtitle", "language", "en");
  ASSERT_TRUE(hi && lo && en && de && subs) << tracks.dump();
  EXPECT_EQ((*hi)["height"], "120");
  EXPECT_EQ((*hi)["bandwidth"], "300000");
  EXPECT_EQ((*lo)["bandwidth"], "100000");
  EXPECT_EQ((*hi)["codec"], "h264");
  EXPECT_EQ((*hi)["frameRate"], "10");
  EXPECT_EQ((*en)["codec"], "aac");
  EXPECT_EQ((*subs)["codec"], "webvtt");
  // The engine's own choice: the best video, the default audio, subtitles in its language.
  EXPECT_EQ((*hi)["selected"], "true");
  EXPECT_EQ((*lo)["selected"], "false");
  EXPECT_EQ((*en)["selected"], "true");
  EXPECT_EQ((*de)["selected"], "false");
  EXPECT_EQ((*subs)["selected"], "true");

  // The same source gives the same ids again.
  const std::string again = add_media(url, "hls");
  const json second = settle(again);
  ASSERT_EQ(second["status"], "paused");
  EXPECT_EQ(second["media"]["tracks"], tracks);
  rpc("aria2.forceRemove", json::array({again}));
  rpc("aria2.removeDownloadResult", json::array({again}));

  select(gid, {{"media-video", (*lo)["id"]},
               {"media-audio", (*de)["id"]},
               {"media-subtitles", (*subs)["id"]},
               {"media-format", "mkv"}});
  EXPECT_TRUE(events.wait_for("aria2.onDownloadComplete", gid, 90s));
  const json done = status(gid);
  ASSERT_EQ(done["status"], "complete") << why(done);
  const std::filesystem::path file = done["files"][0]["path"].get<std::string>();
  EXPECT_EQ(file, engine_.download_dir() / "Show.mkv");
  // The file gets the user's umask, not the engine's private one.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(std::filesystem::status(file).permissions()) & 0777, 0666 & ~mask);
  EXPECT_EQ(done["media"]["lengthKnown"], "true");
  EXPECT_EQ(done["totalLength"], std::to_string(std::filesystem::file_size(file)));

  const json probe = mm::probe_file(file);
  ASSERT_TRUE(probe.is_object());
  EXPECT_EQ(mm::stream_codecs(probe), (std::vector<std::string>{"h264", "aac", "webvtt"}));
  EXPECT_EQ(probe["streams"][0]["width"], 80);
  const std::string audio_language = probe["streams"][1]["tags"].value("language", "");
  EXPECT_TRUE(audio_language == "ger" || audio_language == "deu" || audio_language == "de")
      << audio_language;
  EXPECT_NEAR(mm::duration_of(probe), 4.0, 0.5);

  // It sits in the engine's lists and statistics beside aria2c's downloads.
  const json stopped = rpc("aria2.tellStopped", json::array({0, 10}));
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped[0]["gid"], gid);
  EXPECT_EQ(rpc("aria2.getGlobalStat")["numStopped"], "1");
}

TEST_F(MediaEngineTest, AGidIsUniqueAcrossAria2cAndMediaDownloads) {
  ASSERT_TRUE(mm::make_hls_master(media_dir_));
  serve_dir("/show");
  server_.serve_bytes("/file.bin", std::string(1024, 'x'));
  engine_.start();
  const std::string url = server_.url("/show/master.m3u8");
  const auto add_plain = [&](const std::string& gid) {
    return engine_.call("aria2.addUri", json::array({json::array({server_.url("/file.bin")}),
                                                     json{{"gid", gid}, {"pause", "true"}}}));
  };
  const auto add_hls = [&](const std::string& gid) {
    return engine_.call(
        "aria2.addUri",
        json::array({json::array({url}),
                     json{{"media", "hls"}, {"media-pause-after-probe", "true"}, {"gid", gid}}}));
  };
  ASSERT_EQ(add_plain("00000000000000b1")["result"], "00000000000000b1");
  ASSERT_EQ(add_hls("00000000000000b2")["result"], "00000000000000b2");
  // A finished aria2c download still answers to its gid.
  ASSERT_EQ(rpc("aria2.addUri", json::array({json::array({server_.url("/file.bin")}),
                                             json{{"gid", "00000000000000b3"}}})),
            "00000000000000b3");
  ASSERT_TRUE(wait_until([&] { return status("00000000000000b3")["status"] == "complete"; }));

  struct Case {
    std::string name;
    std::function<json(const std::string&)> add;
    std::string gid;
  };
  const std::vector<Case> cases = {
      {"media add, gid of an aria2c download", add_hls, "00000000000000b1"},
      {"media add, gid of a finished aria2c download", add_hls, "00000000000000b3"},
      {"aria2c add, gid of a media download", add_plain, "00000000000000b2"},
      {"media add, gid of a media download", add_hls, "00000000000000b2"},
  };
  for (const auto& [name, add, gid] : cases) {
    SCOPED_TRACE(name);
    const json refused = add(gid);
    EXPECT_EQ(refused["error"]["code"], 1) << refused.dump();
    EXPECT_EQ(refused["error"]["message"], "GID " + gid + " is not unique.");
  }
  // Each gid still answers for the task that had it first.
  EXPECT_FALSE(status("00000000000000b1").contains("media"));
  EXPECT_EQ(settle("00000000000000b2")["media"]["state"], "awaiting-selection");
  EXPECT_EQ(rpc("aria2.tellWaiting", json::array({0, 10})).size(), 2u);
}

TEST_F(MediaEngineTest, WritesAnMp4WithTimedTextAndCutsTheRange) {
  ASSERT_TRUE(mm::make_hls_master(media_dir_));
  serve_dir("/show");
  engine_.start();
  const std::string gid = add_media(server_.url("/show/master.m3u8"), "hls");
  const json probed = settle(gid);
  ASSERT_EQ(probed["status"], "paused") << why(probed);
  const json& tracks = probed["media"]["tracks"];
  select(gid, {{"media-video", (*track_by(tracks, "video", "width", "160"))["id"]},
               {"media-audio", (*track_by(tracks, "audio", "language", "en"))["id"]},
               {"media-subtitles", (*track_by(tracks, "subtitle", "language", "en"))["id"]},
               {"media-start-time", "1"},
               {"media-end-time", "3"}});
  const json done = settle(gid);
  ASSERT_EQ(done["status"], "complete") << why(done);
  const json probe = mm::probe_file(done["files"][0]["path"].get<std::string>());
  EXPECT_EQ(mm::stream_codecs(probe), (std::vector<std::string>{"h264", "aac", "mov_text"}));
  EXPECT_NEAR(mm::duration_of(probe), 2.0, 0.5);
}

TEST_F(MediaEngineTest, FailuresEndInErrorWithTheirCode) {
  ASSERT_TRUE(mm::make_hls_master(media_dir_));
  serve_dir("/show");
  serve_dir("/locked", {.auth = BasicAuth{"user", "secret"}});
  server_.serve_bytes("/notes.txt", "Just some notes, not a playlist.\n");
  server_.serve_bytes("/drm.m3u8",
                      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://"
                      "key\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n#EXTINF:1.0,\na.ts\n"
                      "#EXT-X-ENDLIST\n");
  engine_.start();
  struct Case {
    std::string name;
    std::string url;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"401", server_.url("/locked/master.m3u8"), "authentication_required"},
      {"drm", server_.url("/drm.m3u8"), "protected_media"},
      {"text", server_.url("/notes.txt"), "unsupported_source"},
  };
  for (const auto& [name, url, code] : cases) {
    SCOPED_TRACE(name);
    const std::string gid = add_media(url, "hls");
    const json failed = settle(gid);
    EXPECT_EQ(failed["status"], "error");
    EXPECT_EQ(failed["media"]["errorCode"], code);
    EXPECT_FALSE(failed["media"]["error"].get<std::string>().empty());
  }

  // The browser's Authorization header opens the same source.
  const json contexts = json::array(
      {{{"headers",
         json::array({{{"name", "Authorization"}, {"value", "Basic dXNlcjpzZWNyZXQ="}}})},
        {"url", server_.url("/locked/master.m3u8")}}});
  const std::string allowed = add_media(server_.url("/locked/master.m3u8"), "hls",
                                        {{"media-request-contexts", contexts.dump()}});
  const json probed = settle(allowed);
  ASSERT_EQ(probed["status"], "paused") << why(probed);

  // A track that is not there fails the download.
  select(allowed,
         {{"media-video", "video-9"}, {"media-audio", "none"}, {"media-subtitles", "none"}});
  const json wrong = settle(allowed);
  EXPECT_EQ(wrong["status"], "error");
  EXPECT_EQ(wrong["media"]["errorCode"], "unsupported_selection");
}

TEST_F(MediaEngineTest, PausedAndKilledDownloadsGoOnFromTheirLastSegment) {
  constexpr int kSeconds = 12;
  ASSERT_TRUE(mm::make_hls_master(media_dir_, kSeconds));
  // Slow segments, so the download is caught while it runs.
  serve_dir("/show", {.bytes_per_second = 20000});
  engine_.start();
  const std::string gid = add_media(server_.url("/show/master.m3u8"), "hls");
  const json probed = settle(gid);
  ASSERT_EQ(probed["status"], "paused") << why(probed);
  const json& tracks = probed["media"]["tracks"];
  server_.clear_requests();
  select(gid, {{"media-video", (*track_by(tracks, "video", "width", "160"))["id"]},
               {"media-audio", (*track_by(tracks, "audio", "language", "en"))["id"]},
               {"media-subtitles", "none"},
               {"media-format", "mp4"}});
  // True once the download got to `ms`, or ended (which the caller's check shows).
  const auto reached = [&](int ms) {
    return [&, ms] {
      const json s = status(gid);
      return s["status"] != "active" ||
             std::stoi(s["media"]["completedDuration"].get<std::string>()) >= ms;
    };
  };
  ASSERT_TRUE(wait_until(reached(5000)));
  ASSERT_EQ(status(gid)["status"], "active") << why(status(gid));
  EXPECT_EQ(rpc("aria2.tellActive")[0]["gid"], gid);

  EXPECT_EQ(rpc("aria2.pause", json::array({gid})), gid);
  const json paused = status(gid);
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(paused["media"]["state"], "paused");
  EXPECT_EQ(rpc("aria2.tellWaiting", json::array({0, 10}))[0]["gid"], gid);
  const std::string read_before = paused["media"]["downloadedLength"];
  EXPECT_EQ(rpc("aria2.unpause", json::array({gid})), gid);
  ASSERT_TRUE(wait_until(reached(9000)));
  ASSERT_EQ(status(gid)["status"], "active") << why(status(gid));
  // What the earlier run read still counts.
  EXPECT_GE(std::stoll(status(gid)["media"]["downloadedLength"].get<std::string>()),
            std::stoll(read_before));

  // A kill -9 of the engine: the restarted engine brings the download back.
  engine_.kill_hard();
  engine_.start();
  const json back = settle(gid);
  ASSERT_EQ(back["status"], "complete") << why(back);
  const json probe = mm::probe_file(back["files"][0]["path"].get<std::string>());
  EXPECT_EQ(mm::stream_codecs(probe), (std::vector<std::string>{"h264", "aac"}));
  EXPECT_NEAR(mm::duration_of(probe), kSeconds, 0.5);
  // One continuous picture: as many frames as the source has (10 a second).
  EXPECT_NEAR(std::stoi(probe["streams"][0].value("nb_frames", "0")), kSeconds * 10, 2);

  // Each of the three runs opens the source with its first two segments,
  // then reads on from the last keyframe its pieces hold (a second or two
  // behind what it had fetched): a segment well before the pause came
  // once, and none came three times.
  std::string requested;
  for (const auto& r : server_.requests()) requested += r.target + " ";
  for (int n = 2; n < kSeconds; ++n) {
    SCOPED_TRACE(n);
    for (const char* rendition : {"hi", "en"}) {
      const std::size_t fetched = server_.request_count("/show/" + std::string(rendition) + "_" +
                                                        std::to_string(n) + ".ts");
      if (n == 2) {
        EXPECT_EQ(fetched, 1u) << requested;
      }
      EXPECT_LE(fetched, 2u) << requested;
    }
  }
  // No part file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(engine_.download_dir())) {
    EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
  }
}

TEST_F(MediaEngineTest, SpeedLimitsHoldMediaDownloadsBack) {
  constexpr int kSeconds = 8;
  constexpr std::int64_t kLimit = 16 * 1024;
  ASSERT_TRUE(mm::make_hls_master(media_dir_, kSeconds));
  serve_dir("/show");
  engine_.start();
  struct Case {
    std::string name;
    json task_options;
    json global_options;
  };
  const std::vector<Case> cases = {
      {"the task's own limit", {{"max-download-limit", "16K"}}, json::object()},
      {"the overall limit", json::object(), {{"max-overall-download-limit", "16K"}}},
  };
  for (const auto& [name, task_options, global_options] : cases) {
    SCOPED_TRACE(name);
    if (!global_options.empty()) {
      EXPECT_EQ(rpc("aria2.changeGlobalOption", json::array({global_options})), "OK");
    }
    const std::string gid = add_media(server_.url("/show/master.m3u8"), "hls");
    const json probed = settle(gid);
    ASSERT_EQ(probed["status"], "paused") << why(probed);
    const json& tracks = probed["media"]["tracks"];
    json choice = task_options;
    choice["media-video"] = (*track_by(tracks, "video", "width", "160"))["id"];
    choice["media-audio"] = (*track_by(tracks, "audio", "language", "en"))["id"];
    choice["media-subtitles"] = "none";
    select(gid, choice);
    // From the first bytes counted to the end: a slow machine only lowers
    // the rate, so only an upper bound is checked.
    std::int64_t first_bytes = 0;
    ASSERT_TRUE(wait_until([&] {
      first_bytes = std::stoll(status(gid)["media"]["downloadedLength"].get<std::string>());
      return first_bytes > 0;
    }));
    const auto first_seen = std::chrono::steady_clock::now();
    const json done = settle(gid);
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first_seen).count();
    ASSERT_EQ(done["status"], "complete") << why(done);
    const auto read = std::stoll(done["media"]["downloadedLength"].get<std::string>());
    ASSERT_GT(read - first_bytes, 4 * kLimit) << "too little to measure";
    EXPECT_LT(static_cast<double>(read - first_bytes) / seconds, 1.3 * kLimit)
        << read - first_bytes << " bytes in " << seconds << " s";
    if (!global_options.empty())
      rpc("aria2.changeGlobalOption", json::array({{{"max-overall-download-limit", "0"}}}));
  }
}

TEST_F(MediaEngineTest, AProbedTaskWaitsForItsSelectionAcrossARestart) {
  ASSERT_TRUE(mm::make_hls_master(media_dir_));
  serve_dir("/show");
  engine_.start();
  const std::string gid = add_media(server_.url("/show/master.m3u8"), "hls");
  const json probed = settle(gid);
  ASSERT_EQ(probed["status"], "paused") << why(probed);
  EXPECT_EQ(rpc("aria2.saveSession"), "OK");
  engine_.stop();
  engine_.start();
  const json back = status(gid);
  EXPECT_EQ(back["status"], "paused");
  EXPECT_EQ(back["media"]["state"], "awaiting-selection");
  EXPECT_EQ(back["media"]["tracks"], probed["media"]["tracks"]);
  EXPECT_EQ(rpc("aria2.getOption", json::array({gid}))["media"], "hls");
  const auto saved = mm::slurp(engine_.state_dir() / "media-downloads.json");
  EXPECT_NE(saved.find(gid), std::string::npos);
  EXPECT_EQ(std::filesystem::status(engine_.state_dir() / "media-downloads.json").permissions() &
                std::filesystem::perms::group_all,
            std::filesystem::perms::none);
}

TEST_F(MediaEngineTest, DownloadsDashAesAndFmp4Sources) {
  std::filesystem::create_directories(media_dir_);
  // DASH: two video representations, audio in two languages.
  ASSERT_EQ(mm::run_tool(mm::with_quiet({"-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc=size=160x120:rate=10:duration=4",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "sine=frequency=440:duration=4",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "sine=frequency=660:duration=4",
                                         "-map",
                                         "0:v",
                                         "-map",
                                         "0:v",
                                         "-map",
                                         "1:a",
                                         "-map",
                                         "2:a",
                                         "-c:v",
                                         "libx264",
                                         "-preset",
                                         "ultrafast",
                                         "-pix_fmt",
                                         "yuv420p",
                                         "-g",
                                         "10",
                                         "-s:v:1",
                                         "80x60",
                                         "-b:v:0",
                                         "200k",
                                         "-b:v:1",
                                         "80k",
                                         "-c:a",
                                         "aac",
                                         "-b:a",
                                         "32k",
                                         "-metadata:s:a:0",
                                         "language=eng",
                                         "-metadata:s:a:1",
                                         "language=deu",
                                         "-f",
                                         "dash",
                                         "-seg_duration",
                                         "1",
                                         "-adaptation_sets",
                                         "id=0,streams=0,1 id=1,streams=2 id=2,streams=3",
                                         (media_dir_ / "manifest.mpd").string()})),
            0);
  // AES-128 segments; the key is served beside them.
  mm::write_text(media_dir_ / "k.key", "0123456789abcdef");
  mm::write_text(media_dir_ / "k.info",
                 server_.url("/m/k.key") + "\n" + (media_dir_ / "k.key").string() + "\n");
  ASSERT_TRUE(mm::make_video_playlist(media_dir_, "enc", "160x120", 4,
                                      {"-hls_key_info_file", (media_dir_ / "k.info").string()}));
  // fMP4 segments.
  ASSERT_TRUE(mm::make_video_playlist(
      media_dir_, "frag", "160x120", 4,
      {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "frag_init.mp4"}));
  serve_dir("/m");
  engine_.start();

  struct Case {
    std::string name, url, kind, video_width, audio_language;
    std::vector<std::string> codecs;
  };
  const std::vector<Case> cases = {
      {"dash", server_.url("/m/manifest.mpd"), "dash", "80", "deu", {"h264", "aac"}},
      {"aes-128", server_.url("/m/enc.m3u8"), "hls", "160", "", {"h264"}},
      {"fmp4", server_.url("/m/frag.m3u8"), "hls", "160", "", {"h264"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gid = add_media(c.url, c.kind, {{"filename-hint", c.name}});
    const json probed = settle(gid);
    ASSERT_EQ(probed["status"], "paused") << why(probed);
    const json& tracks = probed["media"]["tracks"];
    EXPECT_EQ(probed["media"]["protocol"], c.kind);
    const json* video = track_by(tracks, "video", "width", c.video_width);
    ASSERT_NE(video, nullptr) << tracks.dump();
    json choice{
        {"media-video", (*video)["id"]}, {"media-audio", "none"}, {"media-subtitles", "none"}};
    if (!c.audio_language.empty()) {
      const json* audio = track_by(tracks, "audio", "language", c.audio_language);
      ASSERT_NE(audio, nullptr) << tracks.dump();
      choice["media-audio"] = (*audio)["id"];
    }
    select(gid, choice);
    const json done = settle(gid);
    ASSERT_EQ(done["status"], "complete") << why(done);
    const json probe = mm::probe_file(done["files"][0]["path"].get<std::string>());
    EXPECT_EQ(mm::stream_codecs(probe), c.codecs);
    EXPECT_EQ(probe["streams"][0]["width"], std::stoi(c.video_width));
    EXPECT_NEAR(mm::duration_of(probe), 4.0, 0.5);
    if (!c.audio_language.empty()) {
      EXPECT_EQ(probe["streams"][1]["tags"]["language"], c.audio_language);
    }
  }
}

TEST_F(MediaEngineTest, AesKeysAndManifestsTheBrowserCapturedAreUsedAsGiven) {
  std::filesystem::create_directories(media_dir_);
  mm::write_text(media_dir_ / "k.key", "0123456789abcdef");
  // The key URL is never served: only the captured key opens the segments.
  mm::write_text(media_dir_ / "k.info",
                 server_.url("/private/k.key") + "\n" + (media_dir_ / "k.key").string() + "\n");
  ASSERT_TRUE(mm::make_video_playlist(media_dir_, "enc", "160x120", 4,
                                      {"-hls_key_info_file", (media_dir_ / "k.info").string()}));
  const std::string playlist = mm::slurp(media_dir_ / "enc.m3u8");
  std::filesystem::remove(media_dir_ / "enc.m3u8");
  std::filesystem::remove(media_dir_ / "k.key");
  serve_dir("/m");
  engine_.start();
  const std::string url = server_.url("/m/enc.m3u8");
  const json input{{"manifests", json::array({{{"url", url}, {"content", playlist}}})},
                   {"tracks", json::array()},
                   {"keys", json::array({{{"url", server_.url("/private/k.key")},
                                          {"key", "30313233343536373839616263646566"},
                                          {"iv", ""}}})}};
  const std::string gid = add_media(url, "hls", {{"media-input", input.dump()}});
  const json probed = settle(gid);
  ASSERT_EQ(probed["status"], "paused") << why(probed);
  select(gid, {{"media-video", probed["media"]["tracks"][0]["id"]},
               {"media-audio", "none"},
               {"media-subtitles", "none"}});
  const json done = settle(gid);
  ASSERT_EQ(done["status"], "complete") << why(done);
  EXPECT_NEAR(mm::duration_of(mm::probe_file(done["files"][0]["path"].get<std::string>())), 4.0,
              0.5);
  EXPECT_EQ(server_.request_count("/m/enc.m3u8"), 0u);
}

TEST_F(MediaEngineTest, ACollectionJoinsItsStreamsWithTheirOffsets) {
  std::filesystem::create_directories(media_dir_);
  ASSERT_EQ(
      mm::run_tool(mm::with_quiet({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=4",
                                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                   (media_dir_ / "video.mp4").string()})),
      0);
  ASSERT_EQ(mm::run_tool(mm::with_quiet({"-f", "lavfi", "-i", "sine=frequency=440:duration=3",
                                         "-c:a", "aac", "-metadata:s:a:0", "language=fra",
                                         (media_dir_ / "audio.m4a").string()})),
            0);
  serve_dir("/assets");
  engine_.start();
  const json input{
      {"manifests", json::array()},
      {"tracks", json::array({{{"id", "cv"},
                               {"type", "video"},
                               {"urls", json::array({server_.url("/assets/video.mp4")})},
                               {"offsetMs", 0}},
                              {{"id", "ca"},
                               {"type", "audio"},
                               {"urls", json::array({server_.url("/assets/audio.m4a")})},
                               {"offsetMs", 1500}}})},
      {"keys", json::array()}};
  const std::string gid =
      add_media(server_.url("/assets/video.mp4"), "collection", {{"media-input", input.dump()}});
  const json probed = settle(gid);
  ASSERT_EQ(probed["status"], "paused") << why(probed);
  const json& tracks = probed["media"]["tracks"];
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0]["id"], "cv");
  EXPECT_EQ(tracks[0]["width"], "160");
  EXPECT_EQ(tracks[1]["id"], "ca");
  EXPECT_EQ(tracks[1]["language"], "fra");
  EXPECT_EQ(probed["media"]["protocol"], "collection");
  EXPECT_NEAR(std::stoi(probed["media"]["duration"].get<std::string>()), 4500, 500);
  select(gid, {{"media-video", "cv"},
               {"media-audio", "ca"},
               {"media-subtitles", "none"},
               {"media-format", "mkv"}});
  const json done = settle(gid);
  ASSERT_EQ(done["status"], "complete") << why(done);
  const json probe = mm::probe_file(done["files"][0]["path"].get<std::string>());
  EXPECT_EQ(mm::stream_codecs(probe), (std::vector<std::string>{"h264", "aac"}));
  // The audio starts 1.5 s in and lasts 3 s.
  EXPECT_NEAR(mm::duration_of(probe), 4.5, 0.5);
}

TEST_F(MediaEngineTest, RecordsALiveStreamAndFinishesItEarly) {
  // Twelve 1 s segments, shown as a live playlist that moves on by one
  // segment on every reload.
  std::filesystem::create_directories(media_dir_);
  ASSERT_TRUE(mm::make_video_playlist(media_dir_, "live", "160x120", 12));
  serve_dir("/live");
  auto reloads = std::make_shared<std::atomic<int>>(0);
  server_.handle("/live/now.m3u8", [reloads](const HttpRequestRecord&) {
    const int n = std::min(reloads->fetch_add(1), 9);
    std::string text =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" +
        std::to_string(n) + "\n";
    for (int i = n; i < n + 3; ++i) text += "#EXTINF:1.0,\nlive_" + std::to_string(i) + ".ts\n";
    return HttpReply{200, {{"Content-Type", "application/vnd.apple.mpegurl"}}, text};
  });
  engine_.start();
  const std::string url = server_.url("/live/now.m3u8");
  struct Case {
    std::string name, record;
    bool finish_early;
  };
  for (const auto& [name, record, finish_early] :
       std::vector<Case>{{"record 3 s", "3", false}, {"finish early", "600", true}}) {
    SCOPED_TRACE(name);
    reloads->store(0);
    const std::string gid = add_media(url, "hls", {{"filename-hint", name}});
    const json probed = settle(gid);
    ASSERT_EQ(probed["status"], "paused") << why(probed);
    EXPECT_EQ(probed["media"]["live"], "true");
    select(gid, {{"media-video", probed["media"]["tracks"][0]["id"]},
                 {"media-audio", "none"},
                 {"media-subtitles", "none"},
                 {"media-record-time", record}});
    if (finish_early) {
      ASSERT_TRUE(wait_until([&] {
        return std::stoi(status(gid)["media"]["completedDuration"].get<std::string>()) >= 1000;
      }));
      EXPECT_EQ(rpc("aria2.finishMedia", json::array({gid})), "OK");
    }
    const json done = settle(gid);
    ASSERT_EQ(done["status"], "complete") << why(done);
    const double seconds =
        mm::duration_of(mm::probe_file(done["files"][0]["path"].get<std::string>()));
    if (finish_early) {
      EXPECT_GT(seconds, 0.5);
      EXPECT_LT(seconds, 10.0);
    } else {
      EXPECT_NEAR(seconds, 3.0, 0.5);
    }
  }
}

TEST_F(MediaEngineTest, RetryMediaStartsAFailedTaskAgainOnceTheSourceIsBack) {
  ASSERT_TRUE(mm::make_hls_master(media_dir_));
  server_.serve_status("/show/master.m3u8", 503);
  engine_.start();
  EngineNotifications events(engine_.rpc_port());
  const std::string gid = add_media(server_.url("/show/master.m3u8"), "hls");
  EXPECT_TRUE(events.wait_for("aria2.onDownloadError", gid));
  const json failed = status(gid);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_FALSE(failed["media"]["errorCode"].get<std::string>().empty());

  server_.remove("/show/master.m3u8");
  serve_dir("/show");
  EXPECT_EQ(rpc("aria2.retryMedia", json::array({gid, json{{"media-format", "mkv"}}})), "OK");
  const json probed = settle(gid);
  ASSERT_EQ(probed["status"], "paused") << why(probed);
  EXPECT_EQ(probed["media"]["tracks"].size(), 5u);
  EXPECT_EQ(rpc("aria2.getOption", json::array({gid}))["media-format"], "mkv");
  // Only a failed task is retried.
  const json again = engine_.call("aria2.retryMedia", json::array({gid, json::object()}));
  EXPECT_EQ(again["error"]["code"], 1);
}

}  // namespace
}  // namespace kestrune::testing
