/*
 * Builds small HLS streams on disk for tests and reads media files back as JSON. The make_
 * functions assemble an ffmpeg command, prefix it through with_quiet and hand it to run_tool,
 * which blocks until the child exits; the subtitle and master playlists are written as plain text
 * instead. make_hls_master ties these together into one directory. In the other direction
 * probe_file runs ffprobe, and its JSON goes to duration_of or stream_codecs, which accept a
 * failed probe as well.
 */
#pragma once
// Real media for the media engine's tests, made at test time by Debian's
// `ffmpeg` from lavfi sources: a few seconds at low resolution, so the suite
// stays fast. `ffprobe` reads back what the engine wrote.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

// Passed to posix_spawnp so the child inherits this process's environment; POSIX leaves it to the
// program to declare.
extern char** environ;

namespace kestrune::testing::media {

// Runs a program from PATH; its standard output goes to `out` (or nowhere).
// Returns its exit status, -1 when it could not run.
inline int run_tool(std::vector<std::string> args, const std::filesystem::path& out = {}) {
  // argv holds pointers into the strings of args, which is taken by value: the buffers are
  // writable and live until the call returns. args needs at least the program name, since argv[0]
  // is what gets looked up.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC clears an earlier result, so a shorter new output leaves no old tail behind.
  posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal has no exit status and is reported as -1 too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that can't be opened gives an empty string, not an error.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the text is flushed before a
  // caller starts a tool that reads it.
  std::ofstream(p, std::ios::binary) << text;
}

// ffprobe's view of a file: {"streams":[...],"format":{...}}; null when unreadable.
inline nlohmann::json probe_file(const std::filesystem::path& file) {
  // The JSON lands beside the probed file, a.mp4 giving a.mp4.probe.json, so that directory must
  // be writable.
  const auto out = file.parent_path() / (file.filename().string() + ".probe.json");
  if (run_tool(
          {"ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_format", file.string()},
          out) != 0)
    return nullptr;
  // With exceptions off, bad JSON yields a discarded value. It is no object, so the is_object
  // checks below treat it like null.
  return nlohmann::json::parse(slurp(out), nullptr, false);
}

inline double duration_of(const nlohmann::json& probe) {
  // -1 stands for an unknown duration. An object must have a "format" key, because operator[] on
  // const JSON can't add one; -show_format supplies it.
  if (!probe.is_object() || !probe["format"].contains("duration")) return -1;
  // ffprobe writes the duration as a string such as "4.000000", hence the conversion.
  return std::stod(probe["format"]["duration"].get<std::string>());
}

inline std::vector<std::string> stream_codecs(const nlohmann::json& probe) {
  std::vector<std::string> out;
  if (!probe.is_object()) return out;
  // A stream without a codec name adds an empty string, so positions still match the stream
  // indexes.
  for (const auto& s : probe["streams"]) out.push_back(s.value("codec_name", ""));
  return out;
}

// -y matters because stdin is /dev/null: a question about overwriting could not be answered.
inline const std::vector<std::string> kQuiet = {"ffmpeg", "-hide_banner", "-loglevel", "error",
                                                "-y"};

inline std::vector<std::string> with_quiet(std::vector<std::string> rest) {
  std::vector<std::string> all = kQuiet;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// An HLS rendition (video or audio only) of `seconds`, 1 s segments, with B-frames.
inline bool make_video_playlist(const std::filesystem::path& dir, const std::string& name,
                                const std::string& size, int seconds,
                                std::vector<std::string> extra = {}) {
  // Segments are cut at keyframes, so -g 10 at 10 frames per second allows a cut every second: 4
  // seconds are 40 frames in four segments, name_0 to name_3. The ultrafast preset turns B-frames
  // off, which is why -bf is given explicitly. An "fmp4" element in extra changes the segment
  // suffix to .m4s.
  std::vector<std::string> args = {
      "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=10:duration=" + std::to_string(seconds),
      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "10",
      // Reordered frames, as real streams have: decoding and presentation times differ.
      "-bf", "2", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
      "-hls_segment_filename",
      (dir / (name + "_%d")).string() +
          (std::find(extra.begin(), extra.end(), "fmp4") != extra.end() ? ".m4s" : ".ts")};
  // ffmpeg applies options to the output that follows them, so extra must come before the playlist
  // path.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back((dir / (name + ".m3u8")).string());
  return run_tool(with_quiet(args)) == 0;
}

inline bool make_audio_playlist(const std::filesystem::path& dir, const std::string& name,
                                int frequency, int seconds) {
  return run_tool(with_quiet({"-f", "lavfi", "-i",
                              "sine=frequency=" + std::to_string(frequency) +
                                  ":duration=" + std::to_string(seconds),
                              "-c:a", "aac", "-b:a", "32k", "-f", "hls", "-hls_time", "1",
                              "-hls_playlist_type", "vod", "-hls_segment_filename",
                              (dir / (name + "_%d.ts")).string(),
                              (dir / (name + ".m3u8")).string()})) == 0;
}

inline void make_subtitle_playlist(const std::filesystem::path& dir, int seconds) {
  // The cue times are fixed and end at 3.5 s, whatever length is passed in.
  write_text(dir / "subs.vtt",
             "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\nHello\n\n00:00:02.000 --> "
             "00:00:03.500\nWorld\n");
  write_text(dir / "subs_en.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(seconds) +
                                       "\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:" +
                                       std::to_string(seconds) + ".0,\nsubs.vtt\n#EXT-X-ENDLIST\n");
}

// master.m3u8: two video variants (160x120 at 300 kb/s, 80x60 at 100 kb/s),
// audio in English and German, English WebVTT subtitles; 4 s.
inline bool make_hls_master(const std::filesystem::path& dir, int seconds = 4) {
  std::filesystem::create_directories(dir);
  // The names given here and below must match the URIs in the master text. The first failure
  // returns at once, leaving earlier files in place and the master unwritten.
  if (!make_video_playlist(dir, "hi", "160x120", seconds)) return false;
  if (!make_video_playlist(dir, "lo", "80x60", seconds)) return false;
  if (!make_audio_playlist(dir, "en", 440, seconds)) return false;
  if (!make_audio_playlist(dir, "de", 660, seconds)) return false;
  make_subtitle_playlist(dir, seconds);
  write_text(
      dir / "master.m3u8",
      "#EXTM3U\n#EXT-X-VERSION:3\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=YES,"
      "AUTOSELECT=YES,URI=\"en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Deutsch\",LANGUAGE=\"de\",DEFAULT=NO,"
      "AUTOSELECT=YES,URI=\"de.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"sub\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=NO,"
      "AUTOSELECT=YES,URI=\"subs_en.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=160x120,CODECS=\"avc1.64000c,mp4a.40.2\","
      "AUDIO=\"aud\",SUBTITLES=\"sub\"\nhi.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=100000,RESOLUTION=80x60,CODECS=\"avc1.64000a,mp4a.40.2\","
      "AUDIO=\"aud\",SUBTITLES=\"sub\"\nlo.m3u8\n");
  return true;
}

}  // namespace kestrune::testing::media
