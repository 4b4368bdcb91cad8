/*
 * Connects the rename, sharing, media and ED2K search commands to the task services. Each handler
 * follows the same path: read the arguments, find the managed state, await the service, then shape
 * its outcome as JSON. Single-task commands report a service failure in the ways their services
 * allow, while the two batch commands answer with a result object covering the whole list.
 * Handlers take Args by value, so it stays alive in the coroutine frame while the service runs.
 */
#include "commands/task_extras.h"

#include <fmt/format.h>

#include "app/app.h"
#include "app/log.h"
#include "commands/dispatcher.h"
#include "commands/task_replies.h"
#include "database/history_db.h"
#include "services/rename/completed_file.h"
#include "services/tasks/deletion.h"
#include "services/tasks/ed2k_search.h"
#include "services/tasks/media.h"
#include "services/tasks/sharing.h"
#include "services/tasks/task_service.h"

namespace kestrune::commands {

namespace {

using nlohmann::json;
using tasks::TaskServiceState;

// --- completed-file rename ----------------------------------------------------------

awaitable<Result<json>> rename_completed_file(App& app, Args args) {
  // Arguments are read before the states are looked up, so a missing `gid` or `name` is reported
  // first.
  auto gid = args.required<std::string>("gid");
  auto name = args.required<std::string>("name");
  auto& state = task_state(app, args);
  auto& db = require_state<database::DatabaseState>(app, args, "database");
  // Needs both the task state and the history database, which are passed by reference and must
  // outlive the awaited rename.
  auto renamed =
      co_await rename::rename_completed_file(app, state, db, std::move(gid), std::move(name));
  if (!renamed) co_return fail(renamed.error());
  co_return json(nullptr);
}

// --- finishing P2P sharing -------------------------------------------------------------

awaitable<Result<json>> aria2_finish_sharing(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto& state = task_state(app, args);
  auto& db = require_state<database::DatabaseState>(app, args, "database");
  // A success carries nothing the caller needs, so only the error is passed on and the reply is
  // null.
  auto finished = co_await tasks::finish_sharing_task(state, db, std::move(gid));
  if (!finished) co_return fail(finished.error());
  co_return json(nullptr);
}

awaitable<Result<json>> aria2_batch_finish_sharing(App& app, Args args) {
  auto gids = args.required<std::vector<std::string>>("gids");
  auto& state = task_state(app, args);
  auto& db = require_state<database::DatabaseState>(app, args, "database");
  // Rejects the whole list on its size before any task is touched, so a refused batch has no
  // partial effect.
  if (auto sized = tasks::check_batch_size(gids.size()); !sized) co_return fail(sized.error());
  auto result = co_await tasks::batch_finish_sharing(state, db, std::move(gids));
  // The batch result is not tested for failure: once the size check has passed, the command itself
  // succeeds, and problems with single tasks can only show in this JSON.
  co_return tasks::batch_task_result_json(result);
}

// --- media tasks ------------------------------------------------------------------------

awaitable<Result<json>> aria2_retry_media(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto options = args.required<json>("options");
  // text_reply converts the service's outcome into the command's result, so no separate error
  // branch is needed here.
  co_return text_reply(
      co_await tasks::retry_media(task_state(app, args), std::move(gid), std::move(options)));
}

awaitable<Result<json>> aria2_finish_media(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  co_return text_reply(co_await tasks::finish_media(task_state(app, args), std::move(gid)));
}

awaitable<Result<json>> aria2_batch_finish_media(App& app, Args args) {
  auto gids = args.required<std::vector<std::string>>("gids");
  // Here the size is checked before task_state is called, so an oversized list is refused even
  // when that state is missing; the sharing batch looks its states up first.
  if (auto sized = tasks::check_batch_size(gids.size()); !sized) co_return fail(sized.error());
  auto outcome = co_await tasks::batch_finish_media(task_state(app, args), std::move(gids));
  co_return tasks::batch_task_result_json(outcome);
}

awaitable<Result<json>> aria2_confirm_media(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto options = args.required<json>("options");
  // Confirming also needs the App itself, unlike retrying or finishing a media task, which work
  // from the task state alone.
  co_return text_reply(co_await tasks::confirm_media(app, task_state(app, args), std::move(gid),
                                                     std::move(options)));
}

// --- ED2K search ------------------------------------------------------------------------

awaitable<Result<json>> aria2_ed2k_search(App& app, Args args) {
  auto keyword = args.required<std::string>("keyword");
  // May be left out, unlike the `options` of the media commands; the service then receives an
  // empty optional and not an empty object.
  auto options = args.optional<json>("options");
  co_return text_reply(co_await tasks::start_ed2k_search(app, task_state(app, args),
                                                         std::move(keyword), std::move(options)));
}

awaitable<Result<json>> aria2_get_ed2k_search_results(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  // The service already yields a JSON result, so its value or error goes back unchanged.
  co_return co_await tasks::get_ed2k_search_results(task_state(app, args), std::move(gid));
}

awaitable<Result<json>> aria2_cleanup_ed2k_search(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  // Nothing is taken from the awaited call, so the reply is null and says nothing about whether
  // the search still existed.
  co_await tasks::end_ed2k_search(task_state(app, args), std::move(gid));
  co_return json(nullptr);
}

}  // namespace

// Binds each handler to the name callers use; the strings are the outward interface, so renaming a
// function here does not change its command.
void register_task_extras_commands(CommandTable& table) {
  table.add_async("rename_completed_file", rename_completed_file);
  table.add_async("aria2_finish_sharing", aria2_finish_sharing);
  table.add_async("aria2_batch_finish_sharing", aria2_batch_finish_sharing);
  table.add_async("aria2_retry_media", aria2_retry_media);
  table.add_async("aria2_finish_media", aria2_finish_media);
  table.add_async("aria2_batch_finish_media", aria2_batch_finish_media);
  table.add_async("aria2_confirm_media", aria2_confirm_media);
  table.add_async("aria2_ed2k_search", aria2_ed2k_search);
  table.add_async("aria2_get_ed2k_search_results", aria2_get_ed2k_search_results);
  table.add_async("aria2_cleanup_ed2k_search", aria2_cleanup_ed2k_search);
}

}  // namespace kestrune::commands
