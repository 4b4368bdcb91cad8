/*
 * Sends JSON-RPC requests to the aria2 engine and hands the decoded replies, or the errors, back
 * as Result values. Single requests go through the private call template and batches through
 * multicall, whose reply is judged item by item. Some functions also use shared state: the policy
 * sets decide which tasks are hidden, the file monitor marks tasks that need a recheck, and the
 * generation counter tells engine starts apart. A resume runs in a fixed order, from the monitor's
 * mark through tell_status and force_bt_recheck to the unpause request. Nothing here takes
 * operation_lock, so a caller that needs operations serialised must hold it around these calls.
 */
#include "services/tasks/task_service.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/app.h"
#include "app/log.h"
#include "aria2/model/tracker.h"
#include "aria2/option_catalog.h"
#include "net/proxy_bypass.h"
#include "services/tasks/internal.h"
#include "services/tasks/snapshot.h"
#include "shell/shell.h"

namespace kestrune::tasks {

using aria2::Aria2Task;
using nlohmann::json;

// client must not be null, because rpc is bound to the object it points to. The binding relies on
// client_ being initialised before rpc, which follows from the order of declaration in the class,
// not from the order written here. client_ then keeps that object alive for as long as the
// reference exists.
TaskServiceState::TaskServiceState(std::shared_ptr<aria2::RpcClient> client,
                                   TaskServiceOptions options)
    : client_(std::move(client)),
      rpc(*client_),
      file_monitor(std::make_shared<SharedFileMonitor>()) {
  // The monitor is set without taking its mutex, since no other code can reach this state before
  // the constructor ends.
  file_monitor->monitor = start_task_files_watch(options.watcher_factory);
}

// options is copied, not moved, into the delegated constructor: options.rpc is read in the same
// argument list, and the order in which arguments are evaluated is not fixed, so a move could
// empty it first.
TaskServiceState::TaskServiceState(std::uint16_t port, std::string secret,
                                   TaskServiceOptions options)
    : TaskServiceState(std::make_shared<aria2::RpcClient>(port, std::move(secret), options.rpc),
                       options) {}

std::shared_ptr<TaskServiceState> new_task_service_state(std::shared_ptr<aria2::RpcClient> client,
                                                         TaskServiceOptions options) {
  return std::make_shared<TaskServiceState>(std::move(client), std::move(options));
}

std::shared_ptr<TaskServiceState> new_task_service_state(std::uint16_t port, std::string secret,
                                                         TaskServiceOptions options) {
  return std::make_shared<TaskServiceState>(port, std::move(secret), std::move(options));
}

awaitable<void> reset_task_service(TaskServiceState& state) {
  // The counter goes up before the first co_await, where other coroutines may run. Code that read
  // 4 before the restart and reads 5 afterwards can tell that its data belongs to the earlier
  // engine run, even while the sets are still being emptied.
  state.generation.fetch_add(1, std::memory_order_acq_rel);
  co_await reset_policy_sets(state.policy);
  co_await clear_media_tasks(state.policy);
}

void publish_task_change(Shell& shell, std::string_view gid) {
  Result<void> sent;
  // emit can report failure through its Result, while building or serialising the JSON can throw,
  // for instance on text that is not valid UTF-8. The catch turns the exception into the same
  // Result, so both kinds of failure end in the one warning below and do not reach the caller.
  try {
    sent = shell.emit("tasks:changed", json{{"gid", gid}});
  } catch (const std::exception& e) {
    sent = fail(AppError::protocol(e.what()));
  }
  if (!sent) {
    log::warn(kTasksLogTarget,
              fmt::format("tasks: failed to publish task change: {}", sent.error().to_string()));
  }
}

// ---------------------------------------------------------------------------
// Batches

awaitable<Result<aria2::MulticallReply>> multicall(TaskServiceState& state,
                                                   std::vector<EngineCall> calls) {
  json list = json::array();
  for (auto& call : calls) {
    // Parameters that are not an array are replaced by an empty one, so such a call is sent
    // without arguments. Moving from call.params is fine because calls is this function's own
    // copy.
    json params = call.params.is_array() ? std::move(call.params) : json::array();
    list.push_back(json{{"methodName", "aria2." + call.method}, {"params", std::move(params)}});
  }
  // system.multicall takes one parameter, which is itself the array of calls, hence the second
  // array around the list: two calls are sent as [[{...}, {...}]].
  json params = json::array();
  params.push_back(std::move(list));
  // The raw variant is used because this method lies outside the aria2 namespace and its full name
  // must be sent as written.
  co_return co_await aria2::json_rpc_call_raw<aria2::MulticallReply>(
      state.rpc, std::string("system.multicall"), std::move(params));
}

Result<void> task_rpc_error(std::string_view action, const std::vector<std::string>& gids,
                            const aria2::MulticallReply& reply) {
  // The counts are compared first because the index of a fault in reply.items is used below to
  // look up the gid. This holds only if gids has the same order as the calls of the batch. Three
  // gids with two results give the count error, even if one of the two is a fault.
  if (gids.size() != reply.items.size()) {
    return fail(AppError::aria2(fmt::format("aria2 returned {} results for {} {} calls",
                                            reply.items.size(), gids.size(), action)));
  }
  // Only the first fault is named. Other calls of the same batch may have succeeded and taken
  // effect, so an error here does not mean that nothing changed.
  if (auto at = reply.first_fault()) {
    return fail(AppError::aria2(
        fmt::format("Failed to {} task {}: {}", action, gids[*at], reply.items[*at].message)));
  }
  return {};
}

// ---------------------------------------------------------------------------
// The recheck before a resume

namespace {

// The adapter's answer to an extension method it cannot offer.
bool is_unsupported_error(const AppError& error) {
  const auto* rpc = error.rpc_payload();
  // The test is narrow on purpose, as a match lets a resume continue without a recheck. An RPC
  // error with code 1 and data {"kind": "unsupported"} matches; the same code without data, or
  // with another kind, counts as a real failure.
  if (error.kind() != AppError::Kind::Rpc || rpc == nullptr || rpc->code != 1 || !rpc->data) {
    return false;
  }
  const json& data = *rpc->data;
  if (!data.is_object()) return false;
  auto kind = data.find("kind");
  return kind != data.end() && kind->is_string() && *kind == "unsupported";
}

}  // namespace

awaitable<Result<void>> recheck_missing_files(TaskServiceState& state, std::string gid) {
  auto& shared = *state.file_monitor;
  bool needs = false;
  {
    // The lock covers only the lookup and is released before the first co_await. A std::mutex must
    // be unlocked by the thread that locked it, and a coroutine may continue on another one. A gid
    // without an entry needs no recheck.
    std::lock_guard lock(shared.mutex);
    auto it = shared.monitor.entries.find(gid);
    needs = it != shared.monitor.entries.end() && it->second.needs_recheck;
  }
  if (!needs) co_return Result<void>{};

  // The status is asked for only to learn whether this is a BitTorrent task. If the question
  // fails, the error goes back and stops the resume.
  auto task = co_await tell_status(state, gid);
  if (!task) co_return fail(task.error());
  // Only BitTorrent tasks can be rechecked; the mark stays for the next resume.
  if (!task->bittorrent) co_return Result<void>{};

  auto recheck = co_await force_bt_recheck(state, gid);
  if (!recheck) {
    if (!is_unsupported_error(recheck.error())) co_return fail(recheck.error());
    // Without a recheck the task could never be resumed again; let it go on
    // and let the engine find the missing pieces itself. The mark stays.
    log::info(kFilesLogTarget, fmt::format("task_files: recheck unavailable gid={} error={}", gid,
                                           recheck.error().to_string()));
    co_return Result<void>{};
  }
  {
    std::lock_guard lock(shared.mutex);
    // The entry is looked up again because the lock was released during the engine calls, so the
    // entry may be gone and the earlier iterator invalid. The mark is cleared only after the
    // engine has accepted the recheck; a failed attempt leaves it for the next resume.
    auto it = shared.monitor.entries.find(gid);
    if (it != shared.monitor.entries.end()) it->second.needs_recheck = false;
  }
  co_return Result<void>{};
}

// ---------------------------------------------------------------------------
// Engine calls

namespace {

// T selects the type the reply is decoded into, and a failure comes back in the same Result.
// Methods are named without the "aria2." prefix, and a method without arguments gets an empty
// array.
template <class T>
awaitable<Result<T>> call(TaskServiceState& state, std::string_view method,
                          json params = json::array()) {
  co_return co_await aria2::json_rpc_call<T>(state.rpc, method, std::move(params));
}

// Normalises the proxy options of an option object; other values pass unchanged.
Result<void> normalize_if_object(json& options) {
  if (!options.is_object()) return {};
  return normalize_engine_proxy_options(options);
}

}  // namespace

awaitable<Result<json>> get_option(TaskServiceState& state, std::string gid) {
  co_return co_await call<json>(state, "getOption", rpc_params(std::move(gid)));
}

// Batches are sent one after another: 250 gids become calls for positions 0 to 99, 100 to 199 and
// 200 to 249. The result at position i belongs to gids[i], and an empty list sends nothing. gids
// is held by reference, so it must outlive the coroutine.
awaitable<std::vector<Result<json>>> get_options(TaskServiceState& state,
                                                 const std::vector<std::string>& gids) {
  std::vector<Result<json>> out;
  out.reserve(gids.size());
  for (std::size_t from = 0; from < gids.size(); from += kOptionBatch) {
    const std::size_t to = std::min(gids.size(), from + kOptionBatch);
    std::vector<EngineCall> calls;
    calls.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) {
      calls.push_back(EngineCall{"getOption", json::array({gids[i]})});
    }
    auto reply = co_await multicall(state, std::move(calls));
    for (std::size_t i = from; i < to; ++i) {
      // A batch that fails whole gives its error to each of its gids, and the loop still goes on
      // to the next batch.
      if (!reply) {
        out.push_back(fail(reply.error()));
        continue;
      }
      // Reply items count from the start of their batch, so the gid at position 130 finds its
      // answer at item 30 of the second batch. If 48 items come back for 50 calls, the first 48
      // gids keep their own results and the last two get the count error.
      const std::size_t at = i - from;
      if (at >= reply->items.size()) {
        out.push_back(fail(AppError::aria2(fmt::format(
            "aria2 returned {} results for {} getOption calls", reply->items.size(), to - from))));
        continue;
      }
      out.push_back(std::move(reply->items[at]).take_result("Invalid getOption result: "));
    }
  }
  co_return out;
}

awaitable<Result<std::string>> force_pause(TaskServiceState& state, std::string gid) {
  co_await set_media_task(state.policy, gid, false);
  co_return co_await call<std::string>(state, "forcePause", rpc_params(std::move(gid)));
}

awaitable<Result<json>> get_version(TaskServiceState& state) {
  co_return co_await call<json>(state, "getVersion");
}

awaitable<Result<std::string>> retry_media(TaskServiceState& state, std::string gid, json options) {
  co_return co_await call<std::string>(state, "retryMedia",
                                       rpc_params(std::move(gid), std::move(options)));
}

awaitable<Result<std::vector<Aria2Task>>> tell_active(TaskServiceState& state) {
  auto tasks = co_await call<std::vector<Aria2Task>>(state, "tellActive");
  // Filtering edits the list in place and runs only on success; an error is returned as it came.
  if (tasks) co_await filter_hidden_tasks(state.policy, *tasks);
  co_return tasks;
}

awaitable<Result<Aria2Task>> tell_status(TaskServiceState& state, std::string gid) {
  co_return co_await call<Aria2Task>(state, "tellStatus", rpc_params(std::move(gid)));
}

awaitable<Result<std::string>> finish_media(TaskServiceState& state, std::string gid) {
  co_return co_await call<std::string>(state, "finishMedia", rpc_params(std::move(gid)));
}

awaitable<Result<std::string>> force_remove(TaskServiceState& state, std::string gid) {
  // gid is copied into the request because it is needed again afterwards. The value returned by
  // policy_take_gid is dropped, as only the removal matters here, and a failed call leaves the gid
  // where it was.
  auto reply = co_await call<std::string>(state, "forceRemove", rpc_params(gid));
  if (reply) (void)co_await policy_take_gid(state.policy, std::move(gid));
  co_return reply;
}

awaitable<Result<std::vector<std::string>>> list_methods(TaskServiceState& state) {
  co_return co_await aria2::json_rpc_call_raw<std::vector<std::string>>(
      state.rpc, std::string("system.listMethods"));
}

awaitable<Result<std::string>> save_session(TaskServiceState& state) {
  co_return co_await call<std::string>(state, "saveSession");
}

// Returns the engine's page as it is, hidden tasks included. tell_stopped_visible depends on this,
// because it compares the page size with the number it asked for.
awaitable<Result<std::vector<Aria2Task>>> tell_stopped(TaskServiceState& state, std::int64_t offset,
                                                       std::int64_t num) {
  co_return co_await call<std::vector<Aria2Task>>(state, "tellStopped", rpc_params(offset, num));
}

awaitable<Result<std::vector<Aria2Task>>> tell_waiting(TaskServiceState& state, std::int64_t offset,
                                                       std::int64_t num) {
  co_return co_await call<std::vector<Aria2Task>>(state, "tellWaiting", rpc_params(offset, num));
}

awaitable<Result<std::string>> change_option(TaskServiceState& state, std::string gid,
                                             json options) {
  // The refusal check sees the options as the caller gave them, before the proxy step rewrites
  // them. If either step fails, nothing is sent. options is a copy, so the caller's object stays
  // unchanged.
  if (auto refused = aria2::refuse_rpc_options(options)) {
    co_return fail(AppError::invalid_input(std::move(*refused)));
  }
  if (auto normalized = normalize_if_object(options); !normalized) {
    co_return fail(normalized.error());
  }
  co_return co_await call<std::string>(state, "changeOption",
                                       rpc_params(std::move(gid), std::move(options)));
}

awaitable<Result<aria2::Aria2GlobalStat>> get_global_stat(TaskServiceState& state) {
  auto stat = co_await call<aria2::Aria2GlobalStat>(state, "getGlobalStat");
  if (!stat) co_return stat;
  // The second read of the engine is made only when hidden tasks exist. The recount then comes
  // from a slightly later moment than the speeds in stat.
  const bool hidden = co_await has_hidden_tasks(state.policy);
  if (!hidden) co_return stat;
  // The user's counts leave the media probes out; speeds and stopped counts stay.
  auto visible = co_await fetch_task_snapshot(state, false);
  if (!visible) co_return fail(visible.error());
  std::size_t active = 0;
  std::size_t waiting = 0;
  for (const auto& task : *visible) {
    if (task.status == "active") ++active;
    // Paused tasks count as waiting because aria2 lists them with the waiting ones.
    if (task.status == "waiting" || task.status == "paused") ++waiting;
  }
  // aria2 sends these numbers as text, so the recount is stored as text too: three active tasks
  // with one hidden give "2".
  stat->num_active = std::to_string(active);
  stat->num_waiting = std::to_string(waiting);
  co_return stat;
}

awaitable<Result<std::string>> force_bt_recheck(TaskServiceState& state, std::string gid) {
  co_return co_await call<std::string>(state, "forceBtRecheck", rpc_params(std::move(gid)));
}

awaitable<Result<std::vector<Aria2Task>>> tell_stopped_visible(TaskServiceState& state) {
  std::vector<Aria2Task> all;
  std::int64_t offset = 0;
  for (;;) {
    auto page = co_await tell_stopped(state, offset, kStoppedPageSize);
    if (!page) co_return fail(page.error());
    const auto count = static_cast<std::int64_t>(page->size());
    all.insert(all.end(), std::make_move_iterator(page->begin()),
               std::make_move_iterator(page->end()));
    // A short page marks the end. With 600 stopped tasks the pages hold 256, 256 and 88; with
    // exactly 512, a third, empty page ends the loop. An error on a later page discards what was
    // already read.
    if (count < kStoppedPageSize) break;
    offset += count;
  }
  // Hidden tasks are removed only after the last page. Filtering page by page before the count is
  // taken would make a full page look short and end the loop too early.
  co_await filter_hidden_tasks(state.policy, all);
  co_return all;
}

awaitable<Result<std::string>> change_global_option(TaskServiceState& state, json options) {
  if (auto refused = aria2::refuse_rpc_options(options)) {
    co_return fail(AppError::invalid_input(std::move(*refused)));
  }
  // Unlike in change_option, the normalisation is called directly, so a value that is not an
  // object is not let through by this function but left for the normaliser to judge.
  if (auto normalized = normalize_engine_proxy_options(options); !normalized) {
    co_return fail(normalized.error());
  }
  co_return co_await call<std::string>(state, "changeGlobalOption", rpc_params(std::move(options)));
}

awaitable<Result<aria2::Aria2BtSessionStatus>> get_bt_session_status(TaskServiceState& state) {
  co_return co_await call<aria2::Aria2BtSessionStatus>(state, "getBtSessionStatus");
}

awaitable<Result<std::string>> remove_download_result(TaskServiceState& state, std::string gid) {
  co_return co_await call<std::string>(state, "removeDownloadResult", rpc_params(std::move(gid)));
}

awaitable<Result<std::string>> add_uri(TaskServiceState& state, std::vector<std::string> uris,
                                       json options) {
  if (auto refused = aria2::refuse_rpc_options(options)) {
    co_return fail(AppError::invalid_input(std::move(*refused)));
  }
  if (auto normalized = normalize_if_object(options); !normalized) {
    co_return fail(normalized.error());
  }
  // The addresses form one array parameter, followed by the options, so a single address is still
  // sent inside an array.
  co_return co_await call<std::string>(state, "addUri",
                                       rpc_params(json(std::move(uris)), std::move(options)));
}

awaitable<Result<std::string>> add_torrent_data(TaskServiceState& state, std::string torrent,
                                                json options) {
  if (auto refused = aria2::refuse_rpc_options(options)) {
    co_return fail(AppError::invalid_input(std::move(*refused)));
  }
  if (auto normalized = normalize_if_object(options); !normalized) {
    co_return fail(normalized.error());
  }
  // Parameters are recognised by position. The empty array fills the place of the web seed
  // addresses; without it the options would land there.
  co_return co_await call<std::string>(
      state, "addTorrent", rpc_params(std::move(torrent), json::array(), std::move(options)));
}

awaitable<Result<std::string>> unpause(TaskServiceState& state, std::string gid) {
  // Success also covers a task without a mark, one that is not BitTorrent and an engine without
  // recheck support, so in these cases unpause is still sent. gid is copied here because the
  // request below needs it.
  auto rechecked = co_await recheck_missing_files(state, gid);
  if (!rechecked) co_return fail(rechecked.error());
  co_return co_await call<std::string>(state, "unpause", rpc_params(std::move(gid)));
}

awaitable<Result<std::string>> purge_download_result(TaskServiceState& state) {
  co_return co_await call<std::string>(state, "purgeDownloadResult");
}

awaitable<Result<json>> get_peers(TaskServiceState& state, std::string gid) {
  co_return co_await call<json>(state, "getPeers", rpc_params(std::move(gid)));
}

// ---------------------------------------------------------------------------
// Trackers, web seeds, peers, files

awaitable<Result<std::vector<aria2::Aria2File>>> get_files(TaskServiceState& state,
                                                           std::string gid) {
  co_return co_await call<std::vector<aria2::Aria2File>>(state, "getFiles",
                                                         rpc_params(std::move(gid)));
}

awaitable<Result<json>> get_bt_trackers(TaskServiceState& state, std::string gid) {
  auto trackers = co_await call<std::vector<aria2::Aria2BtTracker>>(state, "getBtTrackers",
                                                                    rpc_params(std::move(gid)));
  if (!trackers) co_return fail(trackers.error());
  // The reply has already been decoded into typed trackers, so the JSON built here follows the
  // program's own model. An exception during that conversion becomes an ordinary error result and
  // does not leave the coroutine.
  try {
    co_return aria2::aria2_bt_trackers_to_value(*trackers);
  } catch (const std::exception& e) {
    co_return fail(AppError::aria2(fmt::format("serialize trackers: {}", e.what())));
  }
}

// The pointer only selects the overload by its type and is not read. The description is built
// once, on first use, and lives until the program ends, so the returned reference stays valid.
const kestrune::record_io::RecordDesc& json_record(const Aria2BtTrackerConfig*) {
  namespace kj = kestrune::record_io;
  static const kj::RecordDesc desc{"Aria2BtTrackerConfig",
                                   {
                                       kj::field<&Aria2BtTrackerConfig::url>("url"),
                                       kj::field<&Aria2BtTrackerConfig::tier>("tier"),
                                   }};
  return desc;
}

awaitable<Result<std::string>> replace_bt_trackers(TaskServiceState& state, std::string gid,
                                                   std::vector<Aria2BtTrackerConfig> trackers) {
  json list = json::array();
  for (auto& tracker : trackers) {
    // tier is an 8-bit integer but is written as a JSON number, not as a character. An empty
    // tracker list is sent as [].
    list.push_back(json{{"url", std::move(tracker.url)}, {"tier", tracker.tier}});
  }
  co_return co_await call<std::string>(state, "replaceBtTrackers",
                                       rpc_params(std::move(gid), std::move(list)));
}

awaitable<Result<std::string>> replace_bt_web_seeds(TaskServiceState& state, std::string gid,
                                                    std::vector<std::string> seeds) {
  // json(...) turns the whole vector into one array parameter after the gid; an empty vector is
  // sent as [].
  co_return co_await call<std::string>(state, "replaceBtWebSeeds",
                                       rpc_params(std::move(gid), json(std::move(seeds))));
}

awaitable<Result<aria2::Aria2BtPeerAddResult>> add_bt_peers(TaskServiceState& state,
                                                            std::string gid,
                                                            std::vector<std::string> peers) {
  co_return co_await call<aria2::Aria2BtPeerAddResult>(
      state, "addBtPeers", rpc_params(std::move(gid), json(std::move(peers))));
}

awaitable<Result<aria2::Aria2TorrentInspection>> inspect_torrent(TaskServiceState& state,
                                                                 std::string torrent) {
  // The request carries only the torrent text and no gid, and the policy sets play no part in it.
  co_return co_await call<aria2::Aria2TorrentInspection>(state, "inspectTorrent",
                                                         rpc_params(std::move(torrent)));
}

}  // namespace kestrune::tasks
