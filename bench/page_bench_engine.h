#pragma once
// The scripted engine the page benchmarks run the real program against: it
// holds a list of tasks (every tenth paused, every fiftieth failed, the rest
// complete, each with one file and one source) and answers what the program
// asks at start and while the page shows the list.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/paths.h"
#include "engine/lifecycle.h"
#include "engine/supervisor.h"
#include "support/free_port.h"
#include "support/scripted_engine.h"

namespace kestrune::bench {

inline constexpr std::int64_t kTaskLength = 100'000'000;

inline std::string task_gid(int i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%08x%08x", 0x2089b05eu, static_cast<unsigned>(i));
  return buf;
}

inline nlohmann::json engine_task(int i) {
  using nlohmann::json;
  const std::string status = i % 10 == 0 ? "paused" : i % 50 == 7 ? "error" : "complete";
  const std::string name = "file-" + std::to_string(i) + ".iso";
  const bool complete = status == "complete";
  const std::string done = complete ? std::to_string(kTaskLength) : std::to_string(kTaskLength / 2);
  return json{
      {"gid", task_gid(i)},
      {"status", status},
      {"totalLength", std::to_string(kTaskLength)},
      {"completedLength", done},
      {"uploadLength", "0"},
      {"downloadSpeed", "0"},
      {"uploadSpeed", "0"},
      {"connections", "0"},
      {"numPieces", "96"},
      {"pieceLength", "1048576"},
      {"errorCode", status == "error" ? "3" : "0"},
      {"errorMessage", status == "error" ? "Resource not found" : ""},
      {"dir", "/home/user/Downloads"},
      {"files", json::array({{{"index", "1"},
                              {"path", "/home/user/Downloads/" + name},
                              {"length", std::to_string(kTaskLength)},
                              {"completedLength", done},
                              {"selected", "true"},
                              {"uris", json::array({{{"uri", "https://mirror.example.org/" + name},
                                                     {"status", "used"}}})}}})}};
}

// The engine's tasks, shared by the scripted replies (engine thread) and the
// benchmark (main thread).
struct EngineTasks {
  std::mutex mutex;
  std::vector<nlohmann::json> all;

  static bool in_set(const nlohmann::json& task, std::string_view status_set) {
    const auto& s = task["status"].get_ref<const std::string&>();
    if (status_set == "active") return s == "active";
    if (status_set == "waiting") return s == "waiting" || s == "paused";
    return s == "complete" || s == "error" || s == "removed";
  }

  explicit EngineTasks(int count) {
    for (int i = 0; i < count; ++i) all.push_back(engine_task(i));
  }

  // The tasks of one status set from `offset`, at most `num` of them, copied
  // as the engine writes them out: a page costs what is on it, as it does in
  // the engine, not a copy of the whole list.
  nlohmann::json list(std::string_view status_set, std::size_t offset = 0,
                      std::size_t num = SIZE_MAX) {
    std::lock_guard lock(mutex);
    nlohmann::json out = nlohmann::json::array();
    std::size_t at = 0;
    for (const auto& t : all) {
      if (out.size() >= num) break;
      if (in_set(t, status_set) && at++ >= offset) out.push_back(t);
    }
    return out;
  }

  std::size_t count(std::string_view status_set) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const auto& t) { return in_set(t, status_set); }));
  }

  std::optional<nlohmann::json> one(const std::string& gid) {
    std::lock_guard lock(mutex);
    for (const auto& t : all) {
      if (t["gid"] == gid) return t;
    }
    return std::nullopt;
  }
};

// The page of a status set that tellWaiting/tellStopped params ([token,]
// offset, num) ask for, as the engine answers it from the front of its list.
inline nlohmann::json list_page(EngineTasks& tasks, std::string_view status_set,
                                const nlohmann::json& params) {
  if (!params.is_array()) return tasks.list(status_set);
  std::size_t at = 0;
  while (at < params.size() && !params[at].is_number_integer()) ++at;
  if (at + 1 >= params.size() || !params[at + 1].is_number_integer()) {
    return tasks.list(status_set);
  }
  const auto offset = params[at].get<std::int64_t>();
  const auto num = params[at + 1].get<std::int64_t>();
  if (offset < 0 || num < 0) return tasks.list(status_set);
  return tasks.list(status_set, static_cast<std::size_t>(offset), static_cast<std::size_t>(num));
}

// Scripts `engine` to serve `tasks` behind `secret`.
inline void script_task_engine(testing::ScriptedEngine& engine, EngineTasks& tasks,
                               const std::string& secret) {
  using nlohmann::json;
  using testing::ScriptedReply;
  using testing::ScriptedRequest;
  engine.require_secret(secret);
  engine.on("aria2.getVersion", ScriptedReply::result({{"product", "Vantoro"},
                                                       {"rpcVersion", "1.1.0"},
                                                       {"version", "1.36.0"},
                                                       {"enabledFeatures", json::array()}}));
  json methods = json::array({"aria2.getVersion", "aria2.addUri", "system.multicall"});
  for (auto m : engine::kRequiredEngineMethods) methods.push_back(std::string(m));
  engine.on("system.listMethods", ScriptedReply::result(methods));
  for (const char* ok : {"aria2.changeGlobalOption", "aria2.saveSession", "aria2.shutdown",
                         "aria2.removeDownloadResult", "aria2.purgeDownloadResult"}) {
    engine.on(ok, ScriptedReply::result("OK"));
  }
  engine.on("aria2.getBtSessionStatus", ScriptedReply::error(1, "no session"));
  engine.on("aria2.getGlobalOption", ScriptedReply::result(json::object()));
  // The start reads the options of each waiting task (saved passwords).
  engine.on("aria2.getOption", ScriptedReply::result(json::object()));
  engine.on("aria2.getGlobalStat", [&tasks](const ScriptedRequest&) {
    const auto waiting = tasks.count("waiting");
    const auto stopped = tasks.count("stopped");
    return ScriptedReply::result({{"downloadSpeed", "0"},
                                  {"uploadSpeed", "0"},
                                  {"numActive", "0"},
                                  {"numWaiting", std::to_string(waiting)},
                                  {"numStopped", std::to_string(stopped)},
                                  {"numStoppedTotal", std::to_string(stopped)}});
  });
  engine.on("aria2.tellActive", [&tasks](const ScriptedRequest&) {
    return ScriptedReply::result(tasks.list("active"));
  });
  engine.on("aria2.tellWaiting", [&tasks](const ScriptedRequest& r) {
    return ScriptedReply::result(list_page(tasks, "waiting", r.params));
  });
  engine.on("aria2.tellStopped", [&tasks](const ScriptedRequest& r) {
    return ScriptedReply::result(list_page(tasks, "stopped", r.params));
  });
  engine.on("aria2.tellStatus", [&tasks](const ScriptedRequest& r) {
    const auto gid = r.params.size() > 1 && r.params[1].is_string() ? r.params[1].get<std::string>()
                                                                    : std::string();
    if (auto t = tasks.one(gid)) return ScriptedReply::result(*t);
    return ScriptedReply::error(1, "GID " + gid + " is not found");
  });
}

// The settings a page benchmark's program starts with: the scripted engine's
// port and secret, free ports for the rest, no ED2K and no blocklist download,
// downloads under `downloads`.
inline void write_bench_settings(const ShellPaths& paths, int rpc_port, std::string_view secret,
                                 const std::filesystem::path& downloads) {
  using nlohmann::json;
  std::filesystem::create_directories(paths.app_data_dir);
  std::ofstream(paths.app_data_dir / "config.json") << json{
      {"preferences",
       {{"rpcListenPort", rpc_port},
        {"rpcSecret", secret},
        {"extensionApiPort", testing::free_tcp_udp_port()},
        {"listenPort", testing::free_tcp_udp_port()},
        {"ed2kListenPort", 0},
        {"ed2kUdpListenPort", 0},
        {"btPeerBlocklistEnabled", false},
        {"portConflictRecovery", {{"rpc", false}}}}}}.dump();
  std::ofstream(paths.app_data_dir / "system.json") << json{{"dir", downloads.string()}}.dump();
}

}  // namespace kestrune::bench
