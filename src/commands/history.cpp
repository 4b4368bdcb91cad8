/*
 * Gives the page access to the download history and the task births in the database. Each handler
 * reads its arguments, fetches the shared DatabaseState, awaits one database operation and
 * converts the result to JSON. Arguments are moved into that operation, so they cannot be used
 * after the call. Errors of the database pass through unchanged, and operations that return no
 * data answer null.
 */
#include "commands/history.h"

#include "app/app.h"
#include "commands/dispatcher.h"
#include "commands/record_args.h"
#include "database/history.h"
#include "database/history_db.h"
#include "services/tasks/deletion.h"

namespace kestrune::commands {

namespace {

using database::DatabaseState;
using nlohmann::json;

// Keeps the order of the records. No records give an empty array, not null, so the page can loop
// over the reply without a test.
json records_json(const std::vector<database::HistoryRecord>& records) {
  json list = json::array();
  for (const auto& r : records) list.push_back(database::history_record_to_json(r));
  return list;
}

// The common ending of the handlers that only change rows: the error if there is one, otherwise
// JSON null.
Result<json> null_or_error(const Result<void>& done) {
  if (!done) return fail(done.error());
  return json(nullptr);
}

awaitable<Result<json>> history_get_records(App& app, Args args) {
  // The status filter may be left out; the database function then receives an empty optional and
  // not an empty string.
  auto status = args.optional<std::string>("status");
  // The state is fetched after the arguments are read, so a malformed request is reported as such
  // even when the database is missing too.
  auto& state = require_state<DatabaseState>(app, args, "database");
  auto records = co_await database::list_history_records(state, std::move(status));
  if (!records) co_return fail(records.error());
  co_return records_json(*records);
}

awaitable<Result<json>> history_get_record(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto& state = require_state<DatabaseState>(app, args, "database");
  auto record = co_await database::get_history_record(state, std::move(gid));
  if (!record) co_return fail(record.error());
  // There are two levels to unwrap: the Result says whether the query worked, the optional inside
  // says whether a row was found. An unknown gid is a normal answer and becomes null.
  if (!*record) co_return json(nullptr);
  co_return database::history_record_to_json(**record);
}

awaitable<Result<json>> history_add_record(App& app, Args args) {
  auto record = args.required<database::HistoryRecord>("record");
  auto& state = require_state<DatabaseState>(app, args, "database");
  // Task deletion trusts a row's directory and file list; refuse paths it could not honour.
  if (auto checked = tasks::check_history_row_paths(record); !checked) {
    co_return fail(checked.error());
  }
  // The record is moved here, so the path check above has to come first.
  auto done = co_await database::upsert_history_record(state, std::move(record));
  co_return null_or_error(done);
}

awaitable<Result<json>> history_get_page(App& app, Args args) {
  // The whole page request arrives as one object under "input" and is converted in one step.
  auto input = args.required<database::HistoryPageInput>("input");
  auto& state = require_state<DatabaseState>(app, args, "database");
  auto page = co_await database::get_history_page(state, std::move(input));
  if (!page) co_return fail(page.error());
  co_return database::history_page_to_json(*page);
}

awaitable<Result<json>> history_remove_record(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  auto& state = require_state<DatabaseState>(app, args, "database");
  auto done = co_await database::remove_history_record(state, std::move(gid));
  co_return null_or_error(done);
}

awaitable<Result<json>> history_remove_stale(App& app, Args args) {
  auto gids = args.required<std::vector<std::string>>("gids");
  auto& state = require_state<DatabaseState>(app, args, "database");
  auto done = co_await database::remove_stale_history_records(state, std::move(gids));
  co_return null_or_error(done);
}

awaitable<Result<json>> history_clear_records(App& app, Args args) {
  // As in history_get_records, a missing status is passed on as an empty optional, so the database
  // function can tell it from a named one.
  auto status = args.optional<std::string>("status");
  auto& state = require_state<DatabaseState>(app, args, "database");
  auto done = co_await database::clear_history_records(state, std::move(status));
  co_return null_or_error(done);
}

awaitable<Result<json>> history_check_integrity(App& app, Args args) {
  auto& state = require_state<DatabaseState>(app, args, "database");
  // The check runs as a function handed to with_database, which supplies the connection. The
  // reference is meant for use inside that function only.
  auto verdict = co_await database::with_database(
      state, [](database::Connection& c) { return database::check_history_integrity(c); });
  // Only a check that could not run is an error. Its verdict is sent to the page as a normal
  // reply, whatever it says.
  if (!verdict) co_return fail(verdict.error());
  co_return json(*verdict);
}

awaitable<Result<json>> history_load_births(App& app, Args args) {
  auto& state = require_state<DatabaseState>(app, args, "database");
  auto births = co_await database::load_task_births(state);
  if (!births) co_return fail(births.error());
  json list = json::array();
  // Each birth is a pair in an array, [gid, added_at], and not an object keyed by gid. The page
  // must read the two values by position.
  for (auto& [gid, added_at] : *births) list.push_back(json::array({gid, added_at}));
  co_return list;
}

awaitable<Result<json>> history_record_birth(App& app, Args args) {
  auto gid = args.required<std::string>("gid");
  // The page spells this argument "addedAt". The value is handed on as text, with no parsing here.
  auto added_at = args.required<std::string>("addedAt");
  auto& state = require_state<DatabaseState>(app, args, "database");
  auto done = co_await database::insert_task_birth(state, std::move(gid), std::move(added_at));
  co_return null_or_error(done);
}

awaitable<Result<json>> history_remove_births(App& app, Args args) {
  auto gids = args.required<std::vector<std::string>>("gids");
  auto& state = require_state<DatabaseState>(app, args, "database");
  auto done = co_await database::remove_task_births(state, std::move(gids));
  co_return null_or_error(done);
}

}  // namespace

// All of these are asynchronous because each one waits for the database. The strings are the names
// the page calls, so changing one breaks its callers.
void register_history_commands(CommandTable& table) {
  table.add_async("history_get_records", history_get_records);
  table.add_async("history_get_record", history_get_record);
  table.add_async("history_add_record", history_add_record);
  table.add_async("history_get_page", history_get_page);
  table.add_async("history_remove_record", history_remove_record);
  table.add_async("history_remove_stale", history_remove_stale);
  table.add_async("history_clear_records", history_clear_records);
  table.add_async("history_check_integrity", history_check_integrity);
  table.add_async("history_load_births", history_load_births);
  table.add_async("history_record_birth", history_record_birth);
  table.add_async("history_remove_births", history_remove_births);
}

}  // namespace kestrune::commands
