/*
 * Lets the page find, save, mark, list and remove HTTP credentials kept in the history database.
 * Each handler reads its arguments, fetches the shared DatabaseState and awaits one function of
 * the credentials store. The full credential leaves through the lookup by URL alone; the list uses
 * a summary form.
 */
#include "commands/http_auth.h"

#include "app/app.h"
#include "commands/dispatcher.h"
#include "database/credentials.h"
#include "database/history_db.h"

namespace kestrune::commands {

namespace {

using database::DatabaseState;
using nlohmann::json;

awaitable<Result<json>> http_auth_find(App& app, Args args) {
  auto url = args.required<std::string>("url");
  auto& state = require_state<DatabaseState>(app, args, "database");
  auto found = co_await database::find_http_auth_credential(state, std::move(url));
  if (!found) co_return fail(found.error());
  // No credential for the URL is a normal answer, null, and is kept apart from a failed query,
  // which is an error.
  if (!*found) co_return json(nullptr);
  co_return database::http_auth_credential_to_json(**found);
}

awaitable<Result<json>> http_auth_save(App& app, Args args) {
  // All three values must be present. An empty user name or password still counts as present and
  // is passed on to the store.
  auto url = args.required<std::string>("url");
  auto username = args.required<std::string>("username");
  auto password = args.required<std::string>("password");
  auto& state = require_state<DatabaseState>(app, args, "database");
  auto saved = co_await database::save_http_auth_credential(
      state, std::move(url), std::move(username), std::move(password));
  if (!saved) co_return fail(saved.error());
  co_return json(nullptr);
}

awaitable<Result<json>> http_auth_mark_used(App& app, Args args) {
  // The id is the row's 64-bit number, as http_auth_remove takes it too.
  auto id = args.required<std::int64_t>("id");
  auto& state = require_state<DatabaseState>(app, args, "database");
  auto marked = co_await database::mark_http_auth_credential_used(state, id);
  if (!marked) co_return fail(marked.error());
  co_return json(nullptr);
}

// The settings page's list: origin, user name and dates, never the password.
awaitable<Result<json>> http_auth_list(App& app, Args args) {
  auto& state = require_state<DatabaseState>(app, args, "database");
  auto listed = co_await database::list_http_auth_credentials(state);
  if (!listed) co_return fail(listed.error());
  // Starts as an array, so a store without credentials answers [] and not null.
  json out = json::array();
  for (const auto& credential : *listed) {
    out.push_back(database::http_auth_credential_summary_json(credential));
  }
  co_return out;
}

// Removing an id that has no row (already removed) is not an error.
awaitable<Result<json>> http_auth_remove(App& app, Args args) {
  auto id = args.required<std::int64_t>("id");
  auto& state = require_state<DatabaseState>(app, args, "database");
  auto removed = co_await database::remove_http_auth_credential(state, id);
  if (!removed) co_return fail(removed.error());
  // The store's own result goes into "removed", so the page can tell a removed row from one that
  // was already gone.
  co_return json{{"removed", *removed}};
}

}  // namespace

void register_http_auth_commands(CommandTable& table) {
  table.add_async("http_auth_find", http_auth_find);
  table.add_async("http_auth_save", http_auth_save);
  table.add_async("http_auth_mark_used", http_auth_mark_used);
  table.add_async("http_auth_list", http_auth_list);
  table.add_async("http_auth_remove", http_auth_remove);
}

}  // namespace kestrune::commands
