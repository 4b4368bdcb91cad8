#pragma once
// The engine's media downloads (HLS, DASH, captured collections): their
// records, their worker processes (`vantoro-media`, one per running task),
// their answers to the RPC methods and their place in the engine's lists,
// statistics, notifications and saved session. aria2c never sees them; they
// share its gid space.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../dispatcher.h"

namespace vantoro {

class LogFile;

namespace media {

struct MediaSettings {
  std::filesystem::path worker;      // the vantoro-media program; missing: no media support
  std::filesystem::path state_file;  // where the media tasks are saved; empty: not saved
  std::string default_dir;           // downloads without a "dir"
  unsigned max_concurrent = 5;       // max-concurrent-downloads
  std::string proxy;                 // all-proxy of the engine
  bool check_certificate = true;
  // Bytes a second, 0 for none: max-overall-download-limit, shared by the
  // running media downloads, and max-download-limit, each task's own
  // unless its options give one.
  std::int64_t overall_limit = 0;
  std::int64_t task_limit = 0;
};

// A speed as aria2 takes it ("0", "500K", "2M", plain bytes); nothing when unreadable.
[[nodiscard]] std::optional<std::int64_t> parse_speed(const std::string& text);

// The worker beside the running program.
[[nodiscard]] std::filesystem::path default_worker_path();

class MediaTasks {
 public:
  // `notify` receives each notification text (onDownloadStart, ...), from
  // any thread.
  MediaTasks(MediaSettings settings, std::function<void(std::string)> notify, LogFile* log);
  ~MediaTasks();
  MediaTasks(const MediaTasks&) = delete;
  MediaTasks& operator=(const MediaTasks&) = delete;

  // Whether the media back end is there (the worker program exists).
  [[nodiscard]] bool available() const { return available_; }

  // Whether a media task, running or stopped, answers to this gid.
  [[nodiscard]] bool holds(const std::string& gid) const;

  // The answer to a call that is the media tasks' alone (an add with the
  // "media" option, a call about a media gid, finishMedia, retryMedia);
  // nothing for every other call.
  [[nodiscard]] std::optional<RpcOutcome> answer(const std::string& method,
                                                 const nlohmann::json& params);

  // For calls aria2c answers about all tasks (lists, statistics, the "All"
  // methods, saveSession): may rewrite the parameters (a list's page) and
  // gives what folds the media tasks into aria2c's reply; nothing when the
  // call does not concern them.
  [[nodiscard]] std::function<RpcOutcome(RpcOutcome)> merge(const std::string& method,
                                                            nlohmann::json& params);

  // Brings back the saved tasks; unfinished downloads start again.
  void load();
  // Writes every task with its options (temp file, fsync, rename; 0600).
  bool save();
  // Ends every worker (their tasks stay as they are in the saved file).
  void stop_all();

  struct Task;

 private:
  void start_worker(Task& t, bool probe);
  void stop_worker(Task& t);
  void on_line(const std::string& gid, std::uint64_t run, const std::string& line);
  void on_exit(const std::string& gid, std::uint64_t run);
  void start_waiting();
  // Tells each running download the speed it may take now.
  void share_limits();
  [[nodiscard]] std::int64_t limit_for(const Task& t, unsigned running) const;
  void notify(const char* event, const std::string& gid);
  [[nodiscard]] nlohmann::json status_json(const Task& t) const;
  [[nodiscard]] std::vector<const Task*> with_status(
      std::initializer_list<const char*> statuses) const;
  void save_locked();
  RpcOutcome add(const nlohmann::json& params);
  RpcOutcome on_task(const std::string& method, Task& t, const nlohmann::json& params);

  MediaSettings settings_;
  std::function<void(std::string)> notify_;
  LogFile* log_;
  bool available_ = false;
  mutable std::recursive_mutex mutex_;
  std::vector<std::string> order_;
  std::map<std::string, std::unique_ptr<Task>> tasks_;
  std::vector<std::thread> retired_;  // readers of workers that were replaced or removed
  std::uint64_t next_run_ = 1;
  bool stopping_ = false;
};

}  // namespace media
}  // namespace vantoro
