/*
 * Answers the engine's RPC calls from a table of tasks in memory. The scripted engine passes each
 * installed method to `handle`, which records the call, finds the task named by the first
 * parameter and builds the reply. Progress is counted in looks, not in time: `State::look` moves a
 * task through its phases just before a status reply is made. Tests script sources and read or
 * force task state through the public methods, which share one mutex with `handle`; `State` itself
 * does no locking and relies on its caller holding it.
 */
#include "support/media_engine.h"

#include <algorithm>
#include <map>
#include <random>
#include <utility>

namespace kestrune::testing {

using nlohmann::json;

namespace {

// What the next look does to a task. It is kept apart from the status because "active" covers both
// inspecting and downloading. Looks lead from Inspecting to Awaiting or Done, and from Plain or
// Downloading to Done; leaving Awaiting for Downloading takes an unpause.
enum class Phase { Plain, Inspecting, Awaiting, Downloading, Done };

json default_tracks() {
  return json::array({
      {{"id", "v1"},
       {"type", "video"},
       {"language", ""},
       {"codec", "avc1"},
       {"width", "1280"},
       {"height", "720"},
       {"bandwidth", "2000000"},
       {"frameRate", "25"},
       {"selected", "true"}},
      // No frame rate: the engine leaves it out for audio.
      {{"id", "a1"},
       {"type", "audio"},
       {"language", "en"},
       {"codec", "mp4a"},
       {"width", "0"},
       {"height", "0"},
       {"bandwidth", "128000"},
       {"selected", "true"}},
  });
}

std::string random_gid() {
  // One generator serves every engine in the process, so it has its own mutex instead of relying
  // on an engine's.
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex m;
  std::lock_guard lock(m);
  // Sixteen hex digits and the terminating zero; small values are padded, so 255 gives
  // "00000000000000ff".
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(rng()));
  return text;
}

// The same three statuses that tellStopped lists. Such a task can no longer be paused, and only
// such a task can have its result removed.
bool is_stopped(const std::string& status) {
  return status == "error" || status == "complete" || status == "removed";
}

}  // namespace

struct MediaEngine::Task {
  std::string gid;
  std::string status = "active";
  json options = json::object();
  std::string url;
  bool media = false;
  Phase phase = Phase::Plain;
  std::string media_state;
  std::string error_code;
  // Looks still to be answered before the current phase ends; set anew whenever an inspection or a
  // download starts.
  int looks_left = 0;
  std::string completed = "0";
  // A copy taken at addUri, so scripting the same URL again later does not change a task that
  // already exists.
  MediaSourceScript script;
};

struct MediaEngine::State {
  std::map<std::string, MediaSourceScript> sources;
  json media_features =
      json::array({"request-contexts", "stable-track-ids", "structured-errors", "captured-inputs"});
  json enabled_features = json::array({"HLS/DASH"});
  std::vector<std::string> methods{
      "aria2.addUri",      "aria2.tellStatus", "aria2.changeOption", "aria2.unpause",
      "aria2.finishMedia", "aria2.retryMedia", "aria2.forceRemove",  "aria2.removeDownloadResult",
      "aria2.saveSession", "system.multicall", "system.listMethods"};
  std::string refuse_change;
  // Must name the same gids as `tasks`: `list` and tellActive fetch each one with `at`, which
  // throws when the task is missing.
  std::vector<std::string> order;  // gids in creation order
  std::map<std::string, Task> tasks;
  std::vector<std::pair<std::string, json>> calls;

  void look(Task& t) {
    switch (t.phase) {
      case Phase::Plain:
        if (is_stopped(t.status) || t.status == "paused") return;
        // A plain download takes two looks: the first leaves it active with 512 of 1024 bytes, the
        // second completes it. A paused one does not move.
        if (t.completed == "0") {
          t.completed = "512";
        } else {
          t.completed = "1024";
          t.status = "complete";
          t.phase = Phase::Done;
        }
        return;
      case Phase::Inspecting:
        // The look that uses up the count still reports "active". With `inspect_looks` 1 the first
        // look takes it to 0 and the second ends the inspection; with 0 the first look ends it.
        if (t.looks_left > 0) {
          --t.looks_left;
          return;
        }
        // A fail code wins over an end status when a script sets both.
        if (!t.script.fail_code.empty()) {
          t.status = "error";
          t.media_state = "failed";
          t.error_code = t.script.fail_code;
          t.phase = Phase::Done;
        } else if (!t.script.end_status.empty()) {
          // Only the status changes here; the media state stays "inspecting".
          t.status = t.script.end_status;
          t.phase = Phase::Done;
        } else {
          t.status = "paused";
          t.media_state = "awaiting-selection";
          t.phase = Phase::Awaiting;
        }
        return;
      case Phase::Downloading:
        // A paused download keeps its remaining looks and its byte count.
        if (t.status != "active") return;
        if (t.looks_left > 0) {
          --t.looks_left;
          t.completed = "512";
          return;
        }
        t.status = "complete";
        t.media_state = "complete";
        t.completed = "1024";
        t.phase = Phase::Done;
        return;
      case Phase::Awaiting:
      case Phase::Done:
        return;
    }
  }

  json to_json(const Task& t) const {
    json file{{"index", "1"},       {"path", "/downloads/" + t.script.filename},
              {"length", "1024"},   {"completedLength", t.completed},
              {"selected", "true"}, {"uris", json::array({{{"uri", t.url}, {"status", "used"}}})}};
    json task{{"gid", t.gid},          {"status", t.status},
              {"totalLength", "1024"}, {"completedLength", t.completed},
              {"uploadLength", "0"},   {"downloadSpeed", t.status == "active" ? "1000" : "0"},
              {"uploadSpeed", "0"},    {"connections", "0"},
              {"dir", "/downloads"},   {"files", json::array({file})}};
    if (t.media) {
      // The default pair stands in at reply time, so the script's own track list stays empty.
      json tracks = t.script.tracks.empty() ? default_tracks() : t.script.tracks;
      task["media"] = json{{"state", t.media_state},
                           {"protocol", t.script.protocol},
                           {"live", t.script.live},
                           {"duration", t.script.duration},
                           {"completedDuration", "0"},
                           {"downloadedLength", t.completed},
                           {"lengthKnown", "true"},
                           {"error", t.error_code.empty() ? "" : "scripted failure"},
                           {"tracks", t.phase == Phase::Inspecting ? json::array() : tracks},
                           {"errorCode", t.error_code}};
    }
    // The general error code is "1" for every failed task; the scripted code is found under the
    // media member.
    if (t.status == "error") {
      task["errorCode"] = "1";
      task["errorMessage"] = "scripted failure";
    }
    return task;
  }

  // Reports in creation order and does not count as a look.
  json list(const std::vector<std::string>& statuses) const {
    json out = json::array();
    for (const auto& gid : order) {
      const Task& t = tasks.at(gid);
      if (std::find(statuses.begin(), statuses.end(), t.status) != statuses.end()) {
        out.push_back(to_json(t));
      }
    }
    return out;
  }
};

MediaEngine::MediaEngine() : state_(std::make_shared<State>()) {
  install();
}

void MediaEngine::install() {
  for (const char* method :
       {"aria2.getVersion", "system.listMethods", "aria2.addUri", "aria2.tellStatus",
        "aria2.tellActive", "aria2.tellWaiting", "aria2.tellStopped", "aria2.changeOption",
        "aria2.unpause", "aria2.retryMedia", "aria2.forcePause", "aria2.forceRemove",
        "aria2.removeDownloadResult", "aria2.getOption", "aria2.saveSession",
        "aria2.finishMedia"}) {
    // The handlers keep a raw pointer to this object, which is why it cannot be copied.
    engine_.on(method, [this](const ScriptedRequest& r) { return handle(r); });
  }
}

void MediaEngine::source(std::string url, MediaSourceScript script) {
  std::lock_guard lock(mutex_);
  // Affects tasks added from now on.
  state_->sources[std::move(url)] = std::move(script);
}

void MediaEngine::set_features(json media_features, json enabled_features) {
  std::lock_guard lock(mutex_);
  state_->media_features = std::move(media_features);
  state_->enabled_features = std::move(enabled_features);
}

void MediaEngine::set_methods(std::vector<std::string> methods) {
  std::lock_guard lock(mutex_);
  // Changes only what system.listMethods reports; the handlers stay installed, so a method left
  // out of the list is still answered.
  state_->methods = std::move(methods);
}

void MediaEngine::refuse_change_option(std::string message) {
  std::lock_guard lock(mutex_);
  state_->refuse_change = std::move(message);
}

json MediaEngine::task(const std::string& gid) {
  std::lock_guard lock(mutex_);
  auto it = state_->tasks.find(gid);
  return it == state_->tasks.end() ? json(nullptr) : state_->to_json(it->second);
}

json MediaEngine::options(const std::string& gid) {
  std::lock_guard lock(mutex_);
  auto it = state_->tasks.find(gid);
  return it == state_->tasks.end() ? json(nullptr) : it->second.options;
}

std::vector<std::string> MediaEngine::gids() {
  std::lock_guard lock(mutex_);
  return state_->order;
}

void MediaEngine::set_status(const std::string& gid, std::string status, std::string media_state) {
  std::lock_guard lock(mutex_);
  auto it = state_->tasks.find(gid);
  if (it == state_->tasks.end()) return;
  it->second.status = std::move(status);
  if (!media_state.empty()) it->second.media_state = std::move(media_state);
  // Done keeps later looks from overwriting the status just set. An empty media state leaves the
  // old one in place.
  it->second.phase = Phase::Done;
}

void MediaEngine::drop(const std::string& gid) {
  std::lock_guard lock(mutex_);
  state_->tasks.erase(gid);
  std::erase(state_->order, gid);
}

std::vector<json> MediaEngine::calls(std::string_view method) const {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  for (const auto& [name, params] : state_->calls) {
    if (name == method) out.push_back(params);
  }
  return out;
}

ScriptedReply MediaEngine::handle(const ScriptedRequest& request) {
  json params = request.params.is_array() ? request.params : json::array();
  // With the token gone, the first parameter is the gid or the URI list in every branch below:
  // ["token:x", "g1", {}] becomes ["g1", {}].
  if (!params.empty() && params[0].is_string() &&
      params[0].get<std::string>().starts_with("token:")) {
    params.erase(params.begin());
  }
  std::lock_guard lock(mutex_);
  State& s = *state_;
  // Recorded before any check, so refused calls are seen by `calls` too.
  s.calls.emplace_back(request.method, params);
  const std::string& m = request.method;
  const auto not_found = [](const std::string& gid) {
    return ScriptedReply::error(1, "GID " + gid + " is not found");
  };
  // Stays empty for addUri, whose first parameter is an array, and for calls without parameters.
  // Methods that need no task are therefore answered before the not-found check.
  const std::string gid =
      !params.empty() && params[0].is_string() ? params[0].get<std::string>() : std::string();
  Task* task = nullptr;
  // Map entries do not move, so the pointer holds until the entry is erased.
  if (auto it = s.tasks.find(gid); it != s.tasks.end()) task = &it->second;

  if (m == "aria2.getVersion") {
    json version{{"version", "1.36.0"}, {"enabledFeatures", s.enabled_features}};
    if (!s.media_features.is_null()) version["mediaFeatures"] = s.media_features;
    if (s.enabled_features.is_null()) version.erase("enabledFeatures");
    return ScriptedReply::result(std::move(version));
  }
  if (m == "system.listMethods") return ScriptedReply::result(s.methods);
  if (m == "aria2.addUri") {
    if (params.empty() || !params[0].is_array() || params[0].empty()) {
      return ScriptedReply::error(1, "No URI to download.");
    }
    Task t;
    t.url = params[0][0].get<std::string>();
    if (params.size() > 1 && params[1].is_object()) t.options = params[1];
    t.gid = t.options.contains("gid") ? t.options["gid"].get<std::string>() : random_gid();
    // A finished or removed task still occupies its gid until its result is removed or the test
    // drops it.
    if (s.tasks.contains(t.gid)) return ScriptedReply::error(1, "GID " + t.gid + " is not unique.");
    // Only the presence of the option counts, not its value, and a scripted URL is a media task
    // even without it.
    const bool asked_media = t.options.contains("media");
    const bool pause_after_probe = t.options.value("media-pause-after-probe", "") == "true";
    if (auto src = s.sources.find(t.url); src != s.sources.end()) {
      t.media = true;
      t.script = src->second;
      if (pause_after_probe) {
        t.phase = Phase::Inspecting;
        t.media_state = "inspecting";
        t.looks_left = t.script.inspect_looks;
      } else {
        // Without the pause option there is no inspection, so the script's fail code and end
        // status play no part.
        t.phase = Phase::Downloading;
        t.media_state = "downloading";
        t.looks_left = t.script.download_looks;
      }
    } else if (asked_media) {
      t.media = true;
      t.phase = Phase::Inspecting;
      t.media_state = "inspecting";
      // The add itself succeeds; the failure shows at the first look, as no looks are left to
      // wait.
      t.script.fail_code = "unsupported_source";
      t.looks_left = 0;
    }
    s.order.push_back(t.gid);
    // Copied first, because the task is moved into the map and the reply still needs the gid.
    const std::string created = t.gid;
    s.tasks.emplace(created, std::move(t));
    return ScriptedReply::result(created);
  }
  if (m == "aria2.tellActive" || m == "aria2.tellWaiting" || m == "aria2.tellStopped") {
    if (m == "aria2.tellActive") {
      // Every task is looked at before filtering. One that finishes its inspection on this look is
      // therefore missing from this reply and turns up in tellWaiting as "paused".
      for (const auto& g : s.order) s.look(s.tasks.at(g));
      return ScriptedReply::result(s.list({"active"}));
    }
    // These two lists are not looks, and they return every match whatever range the caller asked
    // for.
    if (m == "aria2.tellWaiting") return ScriptedReply::result(s.list({"waiting", "paused"}));
    return ScriptedReply::result(s.list({"error", "complete", "removed"}));
  }
  if (m == "aria2.saveSession") return ScriptedReply::result("OK");
  if (task == nullptr) return not_found(gid);
  Task& t = *task;
  const json given = params.size() > 1 ? params[1] : json::object();

  if (m == "aria2.tellStatus") {
    // The look comes first, so the reply shows the state it led to.
    s.look(t);
    return ScriptedReply::result(s.to_json(t));
  }
  if (m == "aria2.getOption") return ScriptedReply::result(t.options);
  if (m == "aria2.changeOption") {
    if (!s.refuse_change.empty()) return ScriptedReply::error(1, s.refuse_change);
    if (given.is_object()) {
      for (const auto& [k, v] : given.items()) t.options[k] = v;
    }
    return ScriptedReply::result("OK");
  }
  if (m == "aria2.unpause") {
    if (t.status != "paused") {
      return ScriptedReply::error(1, "GID#" + gid + " cannot be unpaused now");
    }
    t.status = "active";
    // A media task starts its download count afresh, while a plain one carries on from the bytes
    // it had.
    if (t.media) {
      t.phase = Phase::Downloading;
      t.media_state = "downloading";
      t.looks_left = t.script.download_looks;
    }
    return ScriptedReply::result(gid);
  }
  if (m == "aria2.retryMedia") {
    if (!t.media || t.status != "error") {
      return ScriptedReply::error(1, "GID#" + gid + " cannot be retried");
    }
    if (given.is_object()) {
      for (const auto& [k, v] : given.items()) t.options[k] = v;
    }
    t.status = "active";
    t.error_code.clear();
    // Goes straight to downloading, so the script's fail code is not applied a second time and the
    // retry can complete.
    t.phase = Phase::Downloading;
    t.media_state = "downloading";
    t.looks_left = t.script.download_looks;
    return ScriptedReply::result("OK");
  }
  if (m == "aria2.forcePause") {
    if (is_stopped(t.status)) return ScriptedReply::error(1, "GID#" + gid + " cannot be paused");
    t.status = "paused";
    if (t.media) t.media_state = "paused";
    return ScriptedReply::result(gid);
  }
  if (m == "aria2.forceRemove") {
    // The task stays listed as "removed" until removeDownloadResult erases it.
    t.status = "removed";
    t.phase = Phase::Done;
    return ScriptedReply::result(gid);
  }
  if (m == "aria2.removeDownloadResult") {
    if (!is_stopped(t.status)) {
      return ScriptedReply::error(1, "Could not remove download result of GID#" + gid);
    }
    // `t` and `task` dangle after this erase; `gid` is a copy of its own and stays usable.
    s.tasks.erase(gid);
    std::erase(s.order, gid);
    return ScriptedReply::result("OK");
  }
  if (m == "aria2.finishMedia") return ScriptedReply::result("OK");
  return ScriptedReply::error(1, "No such method: " + m);
}

}  // namespace kestrune::testing
