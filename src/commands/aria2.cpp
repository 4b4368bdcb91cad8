/*
 * Serves the aria2 commands as coroutines over the task service. A handler reads its arguments,
 * awaits the service and turns the result into a reply, passing a failure on as the error. The two
 * list commands take a path of their own: the reply is written straight to text, with its room
 * guessed from the last list, and a long list of records is freed later on the runtime's executor.
 * Others add a check or a log line around the service call, and the purge command also clears the
 * history database.
 */
#include "commands/aria2.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>

#include "app/app.h"
#include "app/log.h"
#include "app/runtime.h"
#include "aria2/model/task.h"
#include "commands/dispatcher.h"
#include "commands/record_args.h"
#include "commands/task_replies.h"
#include "database/history.h"
#include "database/history_db.h"
#include "record_io/writer.h"
#include "services/tasks/lists.h"
#include "services/tasks/selection.h"
#include "services/tasks/task_service.h"

namespace kestrune::commands {

namespace {

using nlohmann::json;
using tasks::TaskServiceState;

constexpr std::string_view kAria2LogTarget = "kestrune_lib::commands::aria2";

// "media" and "media-..." options change a media task's selection.
bool is_media_option(std::string_view key) {
  // The hyphen is part of the prefix, so a key such as "mediatype" is not taken for one.
  return key == "media" || key.starts_with("media-");
}

// Room for one task view before any list was written (a plain download is under it).
constexpr std::size_t kFirstViewBytes = 1024;
// Bounds of the room made up front; a list beyond them grows as it is written.
constexpr std::size_t kMaxViewBytes = 4096;
constexpr std::size_t kMaxListRoom = 64 * 1024 * 1024;
// Lists shorter than this are freed where they are: handing them over costs more.
constexpr std::size_t kReleaseLaterFrom = 256;

// Changing one of these global options makes aria2_change_global_option log the state of the
// BitTorrent session.
constexpr std::array<std::string_view, 3> kBtSessionKeys{"listen-port", "bt-external-ip",
                                                         "bt-external-port"};

// Task lists run to thousands of views and the page asks every second while a
// task runs: they are written straight as text, members in declaration order,
// into room made once (growing a text of megabytes copies it at each step).
// The room is sized from the views written last, which are much alike.
ReplyValue task_list_reply(const std::vector<aria2::Aria2Task>& tasks) {
  // Shared by both list commands and kept between calls. Relaxed order is enough, since nothing
  // else depends on the value and a stale one costs only spare room or a reallocation.
  static std::atomic<std::size_t> bytes_per_view{kFirstViewBytes};
  std::string text;
  // A first list of 100 tasks gets 100 * 1024 + 2 = 102402 bytes.
  text.reserve(
      std::min(tasks.size() * bytes_per_view.load(std::memory_order_relaxed) + 2, kMaxListRoom));
  aria2::write_aria2_task_list_reply(text, tasks);
  // An empty list has no average (the division would be by zero), so the earlier figure stays.
  if (!tasks.empty()) {
    // An eighth over the last average: one long view more does not make it
    // grow. A few torrents of thousands of files must not size the room of
    // the next list of thousands of tasks by their views.
    const std::size_t average = text.size() / tasks.size();
    // An average of 1600 gives 1600 + 200 + 16 = 1816 for the next list; one of 4000 would give
    // 4516 and is held at 4096.
    bytes_per_view.store(std::min(average + average / 8 + 16, kMaxViewBytes),
                         std::memory_order_relaxed);
  }
  return ReplyValue::from_text(std::move(text));
}

// The records of a written list are freed after the reply is on its way:
// freeing thousands of them takes longer than anything else left to do.
void release_after_reply(App& app, std::vector<aria2::Aria2Task>&& tasks) {
  // Nothing has been moved yet: the && only allows it. A short list stays with the caller and is
  // freed when its coroutine ends.
  if (tasks.size() < kReleaseLaterFrom) return;
  // post does not run the handler inside this call, so the caller goes on to its reply. The lambda
  // owns the records by then, and is mutable because clear() changes its list.
  asio::post(app.runtime().executor(), [list = std::move(tasks)]() mutable { list.clear(); });
}

// --- task lists ----------------------------------------------------------------

awaitable<Result<ReplyValue>> aria2_fetch_task_list(App& app, Args args) {
  // Args is taken by value here and in the other handlers: a coroutine keeps its parameters in its
  // own frame, so they outlast each co_await, where a reference could be left dangling.
  auto type = args.required<std::string>("type");
  auto limit = args.optional<std::uint64_t>("limit").value_or(tasks::kDefaultTaskListLimit);
  auto& state = task_state(app, args);
  auto list = co_await tasks::fetch_task_list(app, state, std::move(type), limit);
  if (!list) co_return fail(list.error());
  // The text must be finished before the records are given away on the next line.
  ReplyValue reply = task_list_reply(*list);
  release_after_reply(app, std::move(*list));
  co_return reply;
}

awaitable<Result<ReplyValue>> aria2_fetch_active_task_list(App& app, Args args) {
  auto& state = task_state(app, args);
  auto list = co_await tasks::tell_active(state);
  if (!list) co_return fail(list.error());
  ReplyValue reply = task_list_reply(*list);
  release_after_reply(app, std::move(*list));
  co_return reply;
}

awaitable<Result<json>> aria2_fetch_task_item(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto& state = task_state(app, args);
  auto task = co_await tasks::tell_status(state, std::move(gid));
  if (!task) co_return fail(task.error());
  co_return aria2::aria2_task_to_value(*task);
}

awaitable<Result<json>> aria2_fetch_task_item_with_peers(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto& state = task_state(app, args);
  // gid is copied here and moved only into the peer request, which comes second.
  auto task = co_await tasks::tell_status(state, gid);
  if (!task) co_return fail(task.error());
  // Stays an empty array for a task that is not a torrent, so the caller finds "peers" in each
  // successful reply.
  json peers = json::array();
  if (task->bittorrent) {
    // A torrent whose peers cannot be read fails the whole command; no view without them is sent.
    auto got = co_await tasks::get_peers(state, std::move(gid));
    if (!got) co_return fail(got.error());
    peers = std::move(*got);
  }
  json view;
  try {
    // An exception from the conversion becomes an ordinary error reply.
    view = aria2::aria2_task_to_value(*task);
  } catch (const std::exception& e) {
    co_return fail(AppError::aria2(fmt::format("serialize task: {}", e.what())));
  }
  view["peers"] = std::move(peers);
  co_return view;
}

// --- BitTorrent file selection ---------------------------------------------------

awaitable<Result<json>> aria2_select_bt_files(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto indices = args.required<std::vector<std::uint32_t>>("indices");
  auto& state = task_state(app, args);
  auto done =
      co_await tasks::select_bt_files(app, state, std::move(gid), std::move(indices), false);
  if (!done) co_return fail(done.error());
  co_return json(nullptr);
}

awaitable<Result<json>> aria2_defer_bt_selection(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto& state = task_state(app, args);
  (void)require_state<database::DatabaseState>(app, args, "database");
  auto done = co_await tasks::defer_bt_selection(app, state, std::move(gid));
  if (!done) co_return fail(done.error());
  co_return json(nullptr);
}

// --- trackers, web seeds, peers, files --------------------------------------------

awaitable<Result<json>> aria2_get_files(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto files = co_await tasks::get_files(task_state(app, args), std::move(gid));
  if (!files) co_return fail(files.error());
  co_return kestrune::record_io::to_value(*files);
}

awaitable<Result<json>> aria2_get_bt_trackers(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  // The service already answers with JSON or an error, so its result is returned as it stands.
  co_return co_await tasks::get_bt_trackers(task_state(app, args), std::move(gid));
}

awaitable<Result<json>> aria2_force_bt_recheck(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  // text_reply is given the whole result, failure included, so this handler and the others that
  // use it make no check of their own.
  co_return text_reply(co_await tasks::force_bt_recheck(task_state(app, args), std::move(gid)));
}

awaitable<Result<json>> aria2_replace_bt_trackers(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto trackers = args.required<std::vector<tasks::Aria2BtTrackerConfig>>("trackers");
  co_return text_reply(co_await tasks::replace_bt_trackers(task_state(app, args), std::move(gid),
                                                           std::move(trackers)));
}

awaitable<Result<json>> aria2_replace_bt_web_seeds(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto seeds = args.required<std::vector<std::string>>("webSeeds");
  co_return text_reply(co_await tasks::replace_bt_web_seeds(task_state(app, args), std::move(gid),
                                                            std::move(seeds)));
}

awaitable<Result<json>> aria2_add_bt_peers(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto peers = args.required<std::vector<std::string>>("peers");
  auto added =
      co_await tasks::add_bt_peers(task_state(app, args), std::move(gid), std::move(peers));
  if (!added) co_return fail(added.error());
  // Peers that could not be added are reported beside the others in a successful reply; only a
  // failure of the call itself is an error.
  co_return json{{"added", added->added}, {"failed", added->failed}};
}

// --- torrent inspection --------------------------------------------------------------

awaitable<Result<json>> aria2_inspect_torrent(App& app, Args args) {
  auto torrent = args.required<std::string>("torrent");
  auto inspection = co_await tasks::inspect_torrent(task_state(app, args), std::move(torrent));
  if (!inspection) co_return fail(inspection.error());
  co_return kestrune::record_io::to_value(*inspection);
}

// --- options, statistics, session ------------------------------------------------------

awaitable<Result<json>> aria2_get_version(App& app, Args args) {
  co_return co_await tasks::get_version(task_state(app, args));
}

awaitable<Result<json>> aria2_get_global_stat(App& app, Args args) {
  auto stat = co_await tasks::get_global_stat(task_state(app, args));
  if (!stat) co_return fail(stat.error());
  try {
    co_return aria2::aria2_global_stat_to_value(*stat);
  } catch (const std::exception& e) {
    co_return fail(AppError::aria2(fmt::format("serialize stat: {}", e.what())));
  }
}

awaitable<Result<json>> aria2_change_global_option(App& app, Args args) {
  auto options = args.required<std::map<std::string, json>>("options");
  auto& state = task_state(app, args);
  bool session_key = false;
  // Looked up before the options are moved into the request, after which the map can no longer be
  // relied on. std::string(key) is needed as this map's contains() takes its own key type.
  for (auto key : kBtSessionKeys) session_key = session_key || options.contains(std::string(key));
  auto reply = co_await tasks::change_global_option(state, json(std::move(options)));
  if (!reply) co_return fail(reply.error());
  // Diagnostics for the log, asked for only once the change went through. If they cannot be had, a
  // debug line says so and the reply stays a success.
  if (session_key) {
    auto session = co_await tasks::get_bt_session_status(state);
    if (session) {
      // The external address itself is left out of the log; only whether one is set is written.
      log::info(kAria2LogTarget,
                fmt::format("aria2:bt-session listen_port={} announce_port={} endpoints={} "
                            "external_ip_configured={}",
                            session->listen_port, session->announce_port,
                            session->listen_endpoints.size(), !session->external_ip.empty()));
    } else {
      log::debug(kAria2LogTarget,
                 fmt::format("aria2:bt-session diagnostics unavailable after option update: {}",
                             session.error().to_string()));
    }
  }
  co_return json(std::move(*reply));
}

awaitable<Result<json>> aria2_get_option(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  co_return co_await tasks::get_option(task_state(app, args), std::move(gid));
}

awaitable<Result<json>> aria2_change_option(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto options = args.required<json>("options");
  auto& state = task_state(app, args);
  bool media_option = false;
  // Only an object has keys to look at; anything else goes to the service as it came.
  if (options.is_object()) {
    for (const auto& [key, value] : options.items())
      media_option = media_option || is_media_option(key);
  }
  // The status is fetched only for media options, so other changes cost no extra request.
  if (media_option) {
    auto task = co_await tasks::tell_status(state, gid);
    if (!task) co_return fail(task.error());
    // Both conditions count: options for a task without media are passed on in any state, and so
    // are those for a paused media task.
    if (task->media && task->status != "paused") {
      co_return fail(AppError::aria2("Pause media before changing its selection"));
    }
  }
  co_return text_reply(co_await tasks::change_option(state, std::move(gid), std::move(options)));
}

awaitable<Result<json>> aria2_force_remove(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto& state = task_state(app, args);
  // Written before the attempt, so the line appears for a removal that then fails as well.
  log::info(kAria2LogTarget, fmt::format("aria2:remove gid={}", gid));
  co_return text_reply(co_await tasks::force_remove(state, std::move(gid)));
}

awaitable<Result<json>> aria2_save_session(App& app, Args args) {
  co_return text_reply(co_await tasks::save_session(task_state(app, args)));
}

awaitable<Result<json>> aria2_remove_download_result(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  co_return text_reply(
      co_await tasks::remove_download_result(task_state(app, args), std::move(gid)));
}

awaitable<Result<json>> aria2_purge_task_records(App& app, Args args) {
  auto& state = task_state(app, args);
  auto& db = require_state<database::DatabaseState>(app, args, "database");
  log::info(kAria2LogTarget, "aria2:purge-results");
  // The history first: a database failure leaves the engine's results in place.
  auto cleared = co_await database::clear_history_records(db, std::nullopt);
  if (!cleared) co_return fail(cleared.error());
  auto purged = co_await tasks::purge_download_result(state);
  // By now the history is cleared, so a failing engine is only logged and the reply is a success.
  // Returning an error would report as failed a purge that was already half done.
  if (!purged) {
    log::debug(kAria2LogTarget, fmt::format("aria2:purge-results engine cleanup failed: {}",
                                            purged.error().to_string()));
  }
  co_return json(nullptr);
}

}  // namespace

// The two list handlers return ReplyValue and so are added with add_async_value; the rest return
// json and use add_async. A handler needs its line here as well as its definition above to be
// reachable by name.
void register_aria2_commands(CommandTable& table) {
  table.add_async_value("aria2_fetch_task_list", aria2_fetch_task_list);
  table.add_async_value("aria2_fetch_active_task_list", aria2_fetch_active_task_list);
  table.add_async("aria2_fetch_task_item", aria2_fetch_task_item);
  table.add_async("aria2_fetch_task_item_with_peers", aria2_fetch_task_item_with_peers);
  table.add_async("aria2_select_bt_files", aria2_select_bt_files);
  table.add_async("aria2_defer_bt_selection", aria2_defer_bt_selection);
  table.add_async("aria2_get_files", aria2_get_files);
  table.add_async("aria2_get_bt_trackers", aria2_get_bt_trackers);
  table.add_async("aria2_force_bt_recheck", aria2_force_bt_recheck);
  table.add_async("aria2_replace_bt_trackers", aria2_replace_bt_trackers);
  table.add_async("aria2_replace_bt_web_seeds", aria2_replace_bt_web_seeds);
  table.add_async("aria2_add_bt_peers", aria2_add_bt_peers);
  table.add_async("aria2_inspect_torrent", aria2_inspect_torrent);
  table.add_async("aria2_get_version", aria2_get_version);
  table.add_async("aria2_get_global_stat", aria2_get_global_stat);
  table.add_async("aria2_change_global_option", aria2_change_global_option);
  table.add_async("aria2_get_option", aria2_get_option);
  table.add_async("aria2_change_option", aria2_change_option);
  table.add_async("aria2_force_remove", aria2_force_remove);
  table.add_async("aria2_save_session", aria2_save_session);
  table.add_async("aria2_remove_download_result", aria2_remove_download_result);
  table.add_async("aria2_purge_task_records", aria2_purge_task_records);
}

}  // namespace kestrune::commands
