#pragma once
// The task service: the one shared TaskServiceState (the engine client it
// shares, file monitor, policy sets, operation lock, generation counter) and
// the thin layer of engine calls through which every part of the program
// touches engine tasks.
//
//   auto state = tasks::new_task_service_state(client);   // setup hook; client: the run's
//   RpcClient app.manage<tasks::TaskServiceState>(state); co_await
//   tasks::reset_task_service(*state);           // every engine start auto list = co_await
//   tasks::tell_active(*state);      // hidden tasks left out
//
// The service keeps no copy of the engine's tasks. Engine calls are never
// retried and return the client's AppError unchanged.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "app/sync.h"
#include "aria2/model/bt_session.h"
#include "aria2/model/file.h"
#include "aria2/model/global_stat.h"
#include "aria2/model/peer_add.h"
#include "aria2/model/task.h"
#include "aria2/model/torrent_inspection.h"
#include "aria2/multicall.h"
#include "aria2/rpc.h"
#include "services/tasks/files.h"
#include "services/tasks/policy.h"

namespace kestrune {
class App;
class Shell;
}  // namespace kestrune

namespace kestrune::tasks {

inline constexpr std::string_view kTasksLogTarget = "kestrune_lib::services::tasks";
inline constexpr std::uint16_t kDefaultEnginePort = 29100;
// tell_stopped_visible reads the stopped tasks this many at a time.
inline constexpr std::int64_t kStoppedPageSize = 256;

// Production uses the defaults; tests shorten the client's time-out or build
// the state without a native watcher.
struct TaskServiceOptions {
  aria2::RpcClientOptions rpc;
  WatcherFactory watcher_factory = create_native_watcher;
};

// Whole-list reads of the engine (see fetch_raw_snapshot): a caller that asks
// while one runs waits for it and shares the next, so concurrent callers cost
// one read after the one in flight. Index: without, with the stopped tasks.
struct SnapshotFlight;
struct SnapshotReads {
  std::mutex mutex;
  std::shared_ptr<SnapshotFlight> current[2];
  std::shared_ptr<SnapshotFlight> next[2];
};

class TaskServiceState {
  // Declared first: `rpc` refers to it.
  std::shared_ptr<aria2::RpcClient> client_;

 public:
  // Shares `client`, the engine client of the run (managed state of its own,
  // re-pointed by the supervisor after every spawn). `options.rpc` is unused.
  explicit TaskServiceState(std::shared_ptr<aria2::RpcClient> client,
                            TaskServiceOptions options = {});
  // With a client of its own at 127.0.0.1:port (tests and benchmarks).
  TaskServiceState(std::uint16_t port, std::string secret, TaskServiceOptions options = {});
  TaskServiceState(const TaskServiceState&) = delete;
  TaskServiceState& operator=(const TaskServiceState&) = delete;

  aria2::RpcClient& rpc;
  // Shared with the refresh pass of the task files; a plain mutex inside.
  std::shared_ptr<SharedFileMonitor> file_monitor;
  TaskPolicy policy;
  // Serialises pausing, resuming, unpausing, BitTorrent file selection,
  // deletion, completed-file renames and the life-cycle handling of finished
  // downloads. Taken before the database mutex, never inside it.
  AsyncMutex operation_lock;
  // Advanced at every engine start; readers compare two readings.
  std::atomic<std::uint64_t> generation{0};
  // Whether the automatic media selection task runs (exchange and store only).
  std::atomic<bool> media_policy_running{false};
  SnapshotReads snapshot_reads;
};

// Built once by the setup hook around the run's engine client; never replaced.
[[nodiscard]] std::shared_ptr<TaskServiceState> new_task_service_state(
    std::shared_ptr<aria2::RpcClient> client, TaskServiceOptions options = {});
// With a client of its own at 127.0.0.1:port (tests and benchmarks).
[[nodiscard]] std::shared_ptr<TaskServiceState> new_task_service_state(
    std::uint16_t port, std::string secret, TaskServiceOptions options = {});

// Every engine start: generation + 1, deletion-pending, start-notification and
// media sets emptied (the hidden set stays). The client is re-pointed by the
// supervisor, not here.
awaitable<void> reset_task_service(TaskServiceState& state);

// Emits `tasks:changed` {"gid": gid}; a failure is only logged.
void publish_task_change(Shell& shell, std::string_view gid);

// --- batched calls ------------------------------------------------------------

// One call of a multicall: the method without "aria2." and its parameters.
struct EngineCall {
  std::string method;
  nlohmann::json params = nlohmann::json::array();
};

// Sends one "system.multicall"; the reply holds one item per call, a result or
// the engine's fault (aria2/multicall.h).
[[nodiscard]] awaitable<Result<aria2::MulticallReply>> multicall(TaskServiceState& state,
                                                                 std::vector<EngineCall> calls);

// The first failing sub-call of a batch as "Failed to {action} task {gid}: {message}".
[[nodiscard]] Result<void> task_rpc_error(std::string_view action,
                                          const std::vector<std::string>& gids,
                                          const aria2::MulticallReply& reply);

// Before a resume: a task whose files were found missing or inaccessible gets
// a BitTorrent recheck first. An engine that answers the recheck with its
// "unsupported" error has none to offer; that is logged and the resume goes on.
[[nodiscard]] awaitable<Result<void>> recheck_missing_files(TaskServiceState& state,
                                                            std::string gid);

// --- engine calls ----------------------------------------------------------------

[[nodiscard]] awaitable<Result<nlohmann::json>> get_option(TaskServiceState& state,
                                                           std::string gid);
// The options of many tasks, asked in "system.multicall" batches of at most
// this many calls (a task's options are a few kilobytes).
inline constexpr std::size_t kOptionBatch = 100;
// One result per gid, in order: the task's options, or the error its own
// getOption call would have given (the batch's error for every task of a
// batch that failed whole).
[[nodiscard]] awaitable<std::vector<Result<nlohmann::json>>> get_options(
    TaskServiceState& state, const std::vector<std::string>& gids);
// Takes the gid out of the media set first (also when the call then fails).
[[nodiscard]] awaitable<Result<std::string>> force_pause(TaskServiceState& state, std::string gid);
[[nodiscard]] awaitable<Result<nlohmann::json>> get_version(TaskServiceState& state);
[[nodiscard]] awaitable<Result<std::string>> retry_media(TaskServiceState& state, std::string gid,
                                                         nlohmann::json options);
// The engine's active tasks without the hidden ones.
[[nodiscard]] awaitable<Result<std::vector<aria2::Aria2Task>>> tell_active(TaskServiceState& state);
// One task, hidden or not.
[[nodiscard]] awaitable<Result<aria2::Aria2Task>> tell_status(TaskServiceState& state,
                                                              std::string gid);
[[nodiscard]] awaitable<Result<std::string>> finish_media(TaskServiceState& state, std::string gid);
// Drops the gid from the start-notification set after a successful call.
[[nodiscard]] awaitable<Result<std::string>> force_remove(TaskServiceState& state, std::string gid);
[[nodiscard]] awaitable<Result<std::vector<std::string>>> list_methods(TaskServiceState& state);
[[nodiscard]] awaitable<Result<std::string>> save_session(TaskServiceState& state);
[[nodiscard]] awaitable<Result<std::vector<aria2::Aria2Task>>> tell_stopped(TaskServiceState& state,
                                                                            std::int64_t offset,
                                                                            std::int64_t num);
[[nodiscard]] awaitable<Result<std::vector<aria2::Aria2Task>>> tell_waiting(TaskServiceState& state,
                                                                            std::int64_t offset,
                                                                            std::int64_t num);
// Options that are an object go through the proxy normalisation first.
[[nodiscard]] awaitable<Result<std::string>> change_option(TaskServiceState& state, std::string gid,
                                                           nlohmann::json options);
// With hidden tasks, numActive and numWaiting are recounted without them.
[[nodiscard]] awaitable<Result<aria2::Aria2GlobalStat>> get_global_stat(TaskServiceState& state);
[[nodiscard]] awaitable<Result<std::string>> force_bt_recheck(TaskServiceState& state,
                                                              std::string gid);
// Every stopped task, 256 at a time, without the hidden ones.
[[nodiscard]] awaitable<Result<std::vector<aria2::Aria2Task>>> tell_stopped_visible(
    TaskServiceState& state);
// The options (an object) always go through the proxy normalisation first.
[[nodiscard]] awaitable<Result<std::string>> change_global_option(TaskServiceState& state,
                                                                  nlohmann::json options);
[[nodiscard]] awaitable<Result<aria2::Aria2BtSessionStatus>> get_bt_session_status(
    TaskServiceState& state);
[[nodiscard]] awaitable<Result<std::string>> remove_download_result(TaskServiceState& state,
                                                                    std::string gid);
// Returns the new task's gid; options that are an object are normalised first.
[[nodiscard]] awaitable<Result<std::string>> add_uri(TaskServiceState& state,
                                                     std::vector<std::string> uris,
                                                     nlohmann::json options);
// "aria2.addTorrent" with [torrent, [], options]; the options are normalised first.
[[nodiscard]] awaitable<Result<std::string>> add_torrent_data(TaskServiceState& state,
                                                              std::string torrent,
                                                              nlohmann::json options);
// Rechecks missing files first; when that fails the task is not unpaused.
[[nodiscard]] awaitable<Result<std::string>> unpause(TaskServiceState& state, std::string gid);
[[nodiscard]] awaitable<Result<std::string>> purge_download_result(TaskServiceState& state);
// "aria2.getPeers": whatever JSON the engine answers.
[[nodiscard]] awaitable<Result<nlohmann::json>> get_peers(TaskServiceState& state, std::string gid);

// --- BitTorrent trackers, web seeds, peers, files ---------------------------------

// One tracker of a replacement list; sent as {"url", "tier"}. Read from
// {"url": text, "tier": 0..255} (other keys ignored) or the array [url, tier].
struct Aria2BtTrackerConfig {
  std::string url;
  std::uint8_t tier = 0;
};
const record_io::RecordDesc& json_record(const Aria2BtTrackerConfig*);

[[nodiscard]] awaitable<Result<std::vector<aria2::Aria2File>>> get_files(TaskServiceState& state,
                                                                         std::string gid);
// The trackers as the front end receives them (every key, "message" null and
// "endpoints" [] when the engine sent none).
[[nodiscard]] awaitable<Result<nlohmann::json>> get_bt_trackers(TaskServiceState& state,
                                                                std::string gid);
[[nodiscard]] awaitable<Result<std::string>> replace_bt_trackers(
    TaskServiceState& state, std::string gid, std::vector<Aria2BtTrackerConfig> trackers);
[[nodiscard]] awaitable<Result<std::string>> replace_bt_web_seeds(TaskServiceState& state,
                                                                  std::string gid,
                                                                  std::vector<std::string> seeds);
[[nodiscard]] awaitable<Result<aria2::Aria2BtPeerAddResult>> add_bt_peers(
    TaskServiceState& state, std::string gid, std::vector<std::string> peers);

// "aria2.inspectTorrent" with the Base64 text as it is.
[[nodiscard]] awaitable<Result<aria2::Aria2TorrentInspection>> inspect_torrent(
    TaskServiceState& state, std::string torrent);

}  // namespace kestrune::tasks
