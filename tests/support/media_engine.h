#pragma once
// The engine's media extension on top of the scripted engine: a small model
// of engine tasks that answers what media capture relies on.
//
//   testing::MediaEngine engine;
//   engine.source("https://cdn.test/a.m3u8", {});            // inspects into two tracks
//   engine.source("https://cdn.test/drm.mpd", {.fail_code = "protected_media"});
//   ... run a probe against engine.port() ...
//   engine.task(gid)["status"];                                 // "paused", "active", ...
//
// - aria2.getVersion carries "mediaFeatures" and "enabledFeatures" (each can
//   be replaced or removed), system.listMethods names aria2.finishMedia and
//   aria2.retryMedia (replaceable).
// - aria2.addUri creates the task under the options' gid. A URL with a source
//   script becomes a media task: with media-pause-after-probe "true" it is
//   "active" (media state "inspecting") for `inspect_looks` looks, then
//   "paused" with media state "awaiting-selection" and every track listed, or
//   "error" with the script's errorCode. An unknown URL asked for as a media
//   source ("media" option) fails with "unsupported_source"; any other URL is
//   a plain download.
// - aria2.changeOption merges the options; aria2.unpause starts the download
//   ("active", media state "downloading"), which is "complete" after
//   `download_looks` looks; aria2.retryMedia restarts a failed media task.
// - tellStatus, tellActive, tellWaiting, tellStopped, forcePause,
//   forceRemove, removeDownloadResult, getOption, saveSession as aria2 does.
// A look is one tellStatus of the task or one tellActive. Queued replies of
// the scripted engine (`engine().on_next`) still win, for failures.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_engine.h"

namespace kestrune::testing {

// How the inspection of one source ends.
struct MediaSourceScript {
  std::string protocol = "hls";
  std::string live = "false";
  std::string duration = "60000";
  // Engine tracks ({"id","type",...}); empty: a selected video v1 and a
  // selected audio a1 (the audio without a frame rate, as engines send it).
  nlohmann::json tracks = nlohmann::json::array();
  std::string fail_code;   // set: the inspection ends in "error" with this errorCode
  std::string end_status;  // set: the inspection ends in this status instead ("complete")
  int inspect_looks = 1;   // looks answered "active" before the inspection ends
  int download_looks = 1;  // looks answered "active" after unpause before "complete"
  std::string filename = "video.mp4";
};

class MediaEngine {
 public:
  MediaEngine();
  MediaEngine(const MediaEngine&) = delete;
  MediaEngine& operator=(const MediaEngine&) = delete;

  [[nodiscard]] ScriptedEngine& engine() { return engine_; }
  [[nodiscard]] std::uint16_t port() const { return engine_.port(); }

  void source(std::string url, MediaSourceScript script);
  // Replaces the version reply's members; a null value removes the member.
  void set_features(nlohmann::json media_features, nlohmann::json enabled_features);
  void set_methods(std::vector<std::string> methods);
  // aria2.changeOption answers this error from now on (empty: accept again).
  void refuse_change_option(std::string message);

  // The task as tellStatus shows it (without counting as a look); null when unknown.
  [[nodiscard]] nlohmann::json task(const std::string& gid);
  // Its options as given to addUri and merged by changeOption / retryMedia.
  [[nodiscard]] nlohmann::json options(const std::string& gid);
  [[nodiscard]] std::vector<std::string> gids();
  // Sets a task's status (and media state when given), as an engine event would.
  void set_status(const std::string& gid, std::string status, std::string media_state = {});
  // Forgets a task, as an engine that lost it would.
  void drop(const std::string& gid);
  // Calls of one method, in arrival order (params without a token).
  [[nodiscard]] std::vector<nlohmann::json> calls(std::string_view method) const;

  struct Task;

 private:
  void install();
  ScriptedReply handle(const ScriptedRequest& request);

  mutable std::mutex mutex_;
  struct State;
  std::shared_ptr<State> state_;
  // Last: it stops (and its handlers with it) before the model goes.
  ScriptedEngine engine_;
};

}  // namespace kestrune::testing
