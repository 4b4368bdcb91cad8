// What a media download costs next to FFmpeg's own program: a 60 s 1080p
// HLS VOD (video and an audio rendition, made by `ffmpeg` at start-up and
// served on loopback) copied into one MP4 by `ffmpeg -i master.m3u8 -map
// 0:v:0 -map 0:a:0 -c copy`, run by hand, and by vantoro's media worker
// after the engine's inspection (the probe is not timed).
//
// Each iteration runs both on the same source and reports ffmpeg_s,
// vantoro_s and ratio (vantoro_s / ffmpeg_s; the target is 1.2 at most),
// ffmpeg_peak_mib (its maximum resident set), worker_peak_mib (the worker's
// high-water mark) and engine_growth_mib (how much the adapter itself grew
// while the download ran); the worker's peak plus the adapter's growth is
// the engine's extra memory (target: under 60 MiB). The adapter never loads
// FFmpeg, so its idle cost is that of vantoro_bench's BM_IdleCpu30s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_fixture.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "vantoro/media_maker.h"

// Passed to posix_spawnp so that ffmpeg inherits this process's environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace mm = kestrune::testing::media;
using json = nlohmann::json;
using kestrune::testing::EngineFixture;
using kestrune::testing::EngineNotifications;
using kestrune::testing::HttpServer;
using namespace std::chrono_literals;

constexpr int kSeconds = 60;  // KESTRUNE_MEDIA_BENCH_SECONDS sets another length (a quick try)
// Applies to the probe and to the download separately, so one iteration may wait for up to twice
// this.
constexpr auto kDownloadTimeout = 600s;
// Paces both the probe polling and the memory sampling.
constexpr auto kSampleEvery = 20ms;

// The source, made once: video and audio renditions of kSeconds, 2 s segments.
struct Source {
  fs::path dir;
  HttpServer server;
  std::string url;

  // The process id in the directory name keeps two runs at once apart. The files are all written
  // before the loop registers them with the server, because it serves just what the directory
  // holds at that moment.
  Source()
      : dir(fs::temp_directory_path() / ("kestrune-media-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(dir);
    const char* length = std::getenv("KESTRUNE_MEDIA_BENCH_SECONDS");
    // A length that atoi reads as zero or less falls back to kSeconds: "10" gives 10 s, while "0"
    // or "abc" gives 60 s.
    const std::string duration =
        length != nullptr && std::atoi(length) > 0 ? length : std::to_string(kSeconds);
    // The HLS muxer cuts at keyframes, so the keyframe interval has to fit the segment length: 60
    // frames at 30 frames per second is 2 s, the same as hls_time. A 60 s source gives about 30
    // segments.
    const int video =
        mm::run_tool(mm::with_quiet({"-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc2=size=1920x1080:rate=30:duration=" + duration,
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     "veryfast",
                                     "-b:v",
                                     "5M",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-g",
                                     "60",
                                     "-f",
                                     "hls",
                                     "-hls_time",
                                     "2",
                                     "-hls_playlist_type",
                                     "vod",
                                     "-hls_segment_filename",
                                     (dir / "v_%d.ts").string(),
                                     (dir / "v.m3u8").string()}));
    const int audio = mm::run_tool(mm::with_quiet(
        {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + duration, "-c:a", "aac", "-b:a",
         "128k", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
         "-hls_segment_filename", (dir / "a_%d.ts").string(), (dir / "a.m3u8").string()}));
    if (video != 0 || audio != 0) throw std::runtime_error("ffmpeg could not make the source");
    // The playlist names a.m3u8 and v.m3u8 relative to itself, so they resolve under /hls/, where
    // the loop below puts them.
    mm::write_text(dir / "master.m3u8",
                   "#EXTM3U\n#EXT-X-VERSION:3\n"
                   "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\","
                   "DEFAULT=YES,AUTOSELECT=YES,URI=\"a.m3u8\"\n"
                   "#EXT-X-STREAM-INF:BANDWIDTH=5300000,RESOLUTION=1920x1080,"
                   "CODECS=\"avc1.640028,mp4a.40.2\",AUDIO=\"aud\"\nv.m3u8\n");
    for (const auto& entry : fs::directory_iterator(dir)) {
      server.serve_file("/hls/" + entry.path().filename().string(), entry.path());
    }
    url = server.url("/hls/master.m3u8");
  }
  ~Source() {
    // The error code overload is used because an exception leaving a destructor would end the
    // program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call and kept until the process exits, so the encoding is done once, before
// any iteration starts.
Source& source() {
  static Source s;
  return s;
}

// A number of kB from /proc/<pid>/status ("VmHWM", "VmRSS"); 0 when gone.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For "VmHWM:   51200 kB" the text after the colon goes to stol, which skips the blanks and
    // stops at the unit, giving 51200.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// The running media worker under the adapter, if any.
pid_t worker_of(pid_t adapter) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process directories are the ones named by a number; the other entries of /proc are passed
    // over.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain some, so the fields are
    // counted from the last one. "4312 (vantoro-media) S 4300 ..." leaves "S 4300 ...", so the
    // state is S and the parent 4300. A process that has gone since the listing gives empty text
    // and is skipped.
    const auto close = text.rfind(')');
    if (close == std::string::npos || text.find("(vantoro-media)") == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == adapter) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// Runs ffmpeg; its wall time in seconds and maximum resident set in MiB.
std::pair<double, double> run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = mm::with_quiet(args);
  std::vector<char*> argv;
  // These pointers refer to the strings in `all`, which must stay unchanged until the spawn has
  // returned.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // ffmpeg reads commands from its standard input, so it gets an empty one instead of this
  // program's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start ffmpeg");
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child. getrusage with RUSAGE_CHILDREN would give the
  // largest of all children so far, including the encoders that made the source.
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("ffmpeg failed");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Linux gives ru_maxrss in KiB, so 51200 becomes 50 MiB.
  return {seconds, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// Returns the id of the first track of that type, in the engine's order, and throws when there is
// none, so a download never starts with a track missing.
json track(const json& tracks, const std::string& type) {
  for (const auto& t : tracks) {
    if (t["type"] == type) return t["id"];
  }
  throw std::runtime_error("the source has no " + type + " track");
}

// The engine stays up across the iterations, while each iteration adds a new download and writes
// to new file names through n.
void BM_HlsVod1080pToMp4(benchmark::State& state) {
  Source& src = source();
  kestrune::testing::TempDir tmp;
  EngineFixture engine(tmp.path() / "engine");
  engine.start();
  int n = 0;
  double ffmpeg_total = 0, vantoro_total = 0, ffmpeg_peak = 0, worker_peak = 0, growth = 0;
  for (auto _ : state) {
    ++n;
    const fs::path by_hand = tmp.path() / ("by-hand-" + std::to_string(n) + ".mp4");
    const auto [ffmpeg_s, ffmpeg_mib] = run_ffmpeg(
        {"-i", src.url, "-map", "0:v:0", "-map", "0:a:0", "-c", "copy", by_hand.string()});

    const json gid = engine.result(
        "aria2.addUri", json::array({json::array({src.url}),
                                     json{{"media", "hls"},
                                          {"media-pause-after-probe", "true"},
                                          {"media-format", "mp4"},
                                          {"filename-hint", "bench-" + std::to_string(n)}}}));
    json status;
    const auto probe_deadline = std::chrono::steady_clock::now() + kDownloadTimeout;
    // A status without media information yet compares unequal to the awaited state, so polling
    // goes on.
    do {
      std::this_thread::sleep_for(kSampleEvery);
      status = engine.result("aria2.tellStatus", json::array({gid}));
    } while (status["media"]["state"] != "awaiting-selection" && status["status"] != "error" &&
             std::chrono::steady_clock::now() < probe_deadline);
    if (status["status"] == "error") throw std::runtime_error(status.dump());
    // Refers into status, which must not be assigned again until the track ids have been read.
    const json& tracks = status["media"]["tracks"];
    // Taken after the probe, so memory used for the inspection is not counted as growth during the
    // download.
    const long engine_before = status_kib(engine.pid(), "VmRSS");
    engine.result("aria2.changeOption",
                  json::array({gid, json{{"media-video", track(tracks, "video")},
                                         {"media-audio", track(tracks, "audio")},
                                         {"media-subtitles", "none"},
                                         {"media-pause-after-probe", "false"}}}));
    // The end is taken from the engine's notification; memory is sampled beside it.
    EngineNotifications events(engine.rpc_port());
    std::atomic<bool> running{true};
    std::atomic<long> worker_hwm{0};
    std::atomic<long> engine_most{engine_before};
    // This thread alone writes the two maxima, so a separate load and store lose nothing. VmHWM is
    // already a peak kept by the kernel, so sampling misses just what the worker adds after the
    // last look; VmRSS is a current value, and a short rise between two samples goes unseen. A
    // process that has gone reads as 0 and leaves the maximum as it was.
    std::thread sampler([&] {
      while (running) {
        if (const pid_t worker = worker_of(engine.pid()); worker > 0)
          worker_hwm = std::max(worker_hwm.load(), status_kib(worker, "VmHWM"));
        engine_most = std::max(engine_most.load(), status_kib(engine.pid(), "VmRSS"));
        std::this_thread::sleep_for(kSampleEvery);
      }
    });
    const auto started = std::chrono::steady_clock::now();
    // Sent after the notification connection is open and the sampler is started, so that even a
    // very quick completion is seen.
    engine.result("aria2.unpause", json::array({gid}));
    const bool ended =
        events.wait_for("aria2.onDownloadComplete", gid.get<std::string>(),
                        std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout));
    const double vantoro_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The time has been taken already, so waiting for the sampler's last pass does not count. The
    // join must come before the throw below, because destroying a thread that is still joinable
    // terminates the program.
    running = false;
    sampler.join();
    if (!ended) throw std::runtime_error("the media download did not end");
    status = engine.result("aria2.tellStatus", json::array({gid}));
    if (status["status"] != "complete")
      throw std::runtime_error("the media download failed: " +
                               engine.result("aria2.tellStatus", json::array({gid})).dump());
    // Just vantoro's time becomes the iteration time; the ffmpeg run shows up in the counters.
    state.SetIterationTime(vantoro_s);
    ffmpeg_total += ffmpeg_s;
    vantoro_total += vantoro_s;
    ffmpeg_peak = std::max(ffmpeg_peak, ffmpeg_mib);
    worker_peak = std::max(worker_peak, static_cast<double>(worker_hwm) / 1024.0);
    // engine_most started at engine_before, so the growth is never negative.
    growth = std::max(growth, static_cast<double>(engine_most - engine_before) / 1024.0);
    // Drops the finished entry, so that results do not pile up in the engine that the next
    // iteration measures.
    engine.result("aria2.removeDownloadResult", json::array({gid}));
  }
  state.counters["ffmpeg_s"] = ffmpeg_total / n;
  state.counters["vantoro_s"] = vantoro_total / n;
  // A ratio of totals, so longer runs weigh more than in a mean of ratios: 6.6 s against 6.0 s
  // gives 1.1. Times are averaged over the iterations, while the memory counters keep the largest
  // value.
  state.counters["ratio"] = vantoro_total / ffmpeg_total;
  state.counters["ffmpeg_peak_mib"] = ffmpeg_peak;
  state.counters["worker_peak_mib"] = worker_peak;
  state.counters["engine_growth_mib"] = growth;
}
BENCHMARK(BM_HlsVod1080pToMp4)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
