#include "services/downloads/submission.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/log.h"
#include "database/credentials.h"
#include "database/history_db.h"
#include "database/selection.h"
#include "database/submissions.h"
#include "net/text.h"
#include "net/url.h"
#include "services/config/runtime_config.h"
#include "services/config/store.h"
#include "services/download_options/browser_options.h"
#include "services/ed2k/bootstrap.h"
#include "services/external_input/queue.h"
#include "services/media/policy.h"
#include "services/tasks/policy.h"
#include "services/tasks/snapshot.h"
#include "services/tasks/task_service.h"

namespace kestrune::downloads {

namespace {

using database::Connection;
using database::DatabaseState;
using database::SqlValue;
using database::SubmissionState;
using nlohmann::json;
using tasks::TaskServiceState;

constexpr std::string_view kInsertSubmissionSql =
    "INSERT OR IGNORE INTO download_submissions(id,fingerprint,gid) VALUES (?1,?2,?3)";
constexpr std::string_view kSelectFingerprintSql =
    "SELECT fingerprint FROM download_submissions WHERE id=?1";
constexpr std::string_view kConfirmingSql =
    "UPDATE download_submissions SET state='confirming',request=?2 WHERE id=?1 AND "
    "state='pending'";
constexpr std::string_view kSubmittedSql =
    "UPDATE download_submissions SET state='submitted',request=NULL WHERE id=?1";
constexpr std::string_view kStoredRequestSql =
    "SELECT request FROM download_submissions WHERE id=?1 AND request IS NOT NULL";
constexpr std::string_view kCancelledSql =
    "UPDATE download_submissions SET state='cancelled',request=NULL WHERE id=?1 AND state IN "
    "('pending','confirming')";

constexpr std::string_view kEd2kFilePrefix = "ed2k://|file|";

Result<Preferences> preferences_of(const SubmissionStates& states) {
  if (!states.config_store) return fail(AppError::store(states.config_store.error()));
  return load_browser_download_preferences(**states.config_store);
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  return net::ascii_starts_with_lower(text, prefix);
}

AppError state_not_managed(std::string_view name) {
  return AppError::engine(fmt::format("{} is not managed", name));
}

// The row of a request id as the two checks of a submission see it: the gid
// to use, or the stored gid of a request already submitted, or why not.
struct RowDecision {
  std::string gid;
  bool submitted = false;
};

Result<RowDecision> decide_row(const std::optional<database::SubmissionRow>& row) {
  if (!row) return fail(AppError::not_found(std::string(kRequestExpired)));
  switch (row->state) {
    case SubmissionState::Cancelled:
      return fail(AppError::conflict(std::string(kRequestCancelled)));
    case SubmissionState::Submitted:
      return RowDecision{row->gid, true};
    case SubmissionState::Pending:
    case SubmissionState::Confirming:
      break;
  }
  return RowDecision{row->gid, false};
}

// The file names the engine would use must be plain names. A name the user
// chose ("out") is checked as it stands; the browser's suggestion
// ("filename-hint", also when the front end confirms a request) is only a
// hint and is made safe instead.
Result<void> check_file_name_options(json& options) {
  if (!options.is_object()) return {};
  if (auto it = options.find("out"); it != options.end() && it->is_string()) {
    if (auto checked = sanitize_download_filename(it->get_ref<const std::string&>()); !checked) {
      return fail(checked.error());
    }
  }
  if (auto it = options.find("filename-hint"); it != options.end() && it->is_string()) {
    auto safe = make_safe_download_filename(it->get_ref<const std::string&>());
    if (!safe) return fail(safe.error());
    *it = std::move(*safe);
  }
  return {};
}

// A confirmed browser request gets the engine options the background road
// would have built from it (cookie, referer, user agent, the browser's
// headers, the file-name hint and the save directory), rebuilt here from the
// stored request so that no caller can leave them out; what the caller sends
// (the name and folder the user chose) goes on top. The download is the
// stored request's own URL.
awaitable<Result<void>> apply_stored_request(const SubmissionStates& states, DatabaseState& db,
                                             const std::string& request_id, DownloadSource& source,
                                             json& options) {
  auto text = co_await database::with_database(db, [&request_id](Connection& c) {
    return database::db_query_optional_text(c, kStoredRequestSql, request_id);
  });
  if (!text) co_return fail(text.error());
  if (!*text) co_return Result<void>{};  // a request carried out without confirmation
  auto stored = read_add_request(**text);
  if (!stored) {
    // Nothing to rebuild from; the user's answer still counts.
    log::warn(kDownloadsLogTarget,
              fmt::format("downloads: stored request {} is unreadable, confirmed with the options "
                          "given: {}",
                          request_id, stored.error().display()));
    co_return Result<void>{};
  }
  auto preferences = preferences_of(states);
  if (!preferences) co_return fail(preferences.error());
  auto rebuilt = build_input_engine_options(*preferences, *stored);
  if (!rebuilt) co_return fail(rebuilt.error());
  for (auto& [key, value] : options.items()) (*rebuilt)[key] = std::move(value);
  options = std::move(*rebuilt);
  if (auto* uris = std::get_if<UriSource>(&source)) uris->uris = {stored->url};
  co_return Result<void>{};
}

// Saved HTTP credentials of the URIs' origin into http-user and http-passwd.
awaitable<Result<void>> apply_saved_credentials(DatabaseState* db, SubmissionGate* gate,
                                                const std::vector<std::string>& uris,
                                                json& options) {
  const bool wanted = options.is_null() || (options.is_object() && !options.contains("http-user"));
  if (!wanted || db == nullptr) co_return Result<void>{};
  const bool available = co_await database::database_is_available(*db);
  if (!available || !uris_share_http_origin(uris)) co_return Result<void>{};

  auto found = co_await database::find_http_auth_credential(*db, uris.front());
  if (!found) {
    if (found.error().kind() == AppError::Kind::Database) co_return fail(found.error());
    // The key file is missing or a sealed password does not open: the
    // download goes ahead without credentials instead of failing every
    // download to this origin. The text names the key file, never a secret.
    const bool first = gate == nullptr || !gate->credential_failure_reported.exchange(true);
    log::write(first ? log::Level::Warn : log::Level::Debug, kDownloadsLogTarget,
               fmt::format("downloads: saved HTTP credentials unavailable, continuing without "
                           "them: {}",
                           found.error().to_string()));
    co_return Result<void>{};
  }
  if (!*found) co_return Result<void>{};
  auto& credential = **found;
  if (options.is_null()) options = json::object();
  options["http-user"] = credential.username;
  options["http-passwd"] = std::move(credential.password);
  auto marked = co_await database::mark_http_auth_credential_used(*db, credential.id);
  if (!marked) co_return fail(marked.error());
  co_return Result<void>{};
}

// A user name and password written into an http or https URI.
struct UriCredential {
  std::string uri;  // without them
  std::string username;
  std::string password;
};

// Takes the user names and passwords out of the http and https URIs: the
// engine, its session, the lists and the history see the URIs without them.
// Returns the first URI's credential (the others are dropped with the URI's
// user information).
std::optional<UriCredential> take_uri_credentials(std::vector<std::string>& uris) {
  std::optional<UriCredential> first;
  for (auto& uri : uris) {
    auto url = net::Url::parse(uri);
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) continue;
    if (url->username().empty() && url->password().empty()) continue;
    std::string username = net::percent_decode(url->username());
    std::string password = net::percent_decode(url->password());
    url->set_username("");
    url->set_password("");
    uri = url->href();
    if (!first) first = UriCredential{uri, std::move(username), std::move(password)};
  }
  return first;
}

// A credential written into the URI logs the download in (unless the
// options name a user of their own) and is saved, sealed, for its origin,
// so the download logs in again after an engine restart.
awaitable<Result<void>> apply_uri_credentials(DatabaseState* db, std::vector<std::string>& uris,
                                              json& options) {
  auto credential = take_uri_credentials(uris);
  if (!credential || credential->username.empty()) co_return Result<void>{};
  if (options.is_null()) options = json::object();
  if (!options.is_object() || options.contains("http-user")) co_return Result<void>{};
  options["http-user"] = credential->username;
  if (credential->password.empty()) co_return Result<void>{};
  options["http-passwd"] = credential->password;
  if (db == nullptr) co_return Result<void>{};
  const bool available = co_await database::database_is_available(*db);
  if (!available) co_return Result<void>{};
  auto saved = co_await database::save_http_auth_credential(
      *db, credential->uri, credential->username, std::move(credential->password));
  if (!saved) {
    // The download logs in all the same; only a restart will ask for the password.
    log::warn(kDownloadsLogTarget,
              fmt::format("downloads: cannot save the credential of a link: {}",
                          saved.error().to_string()));
  }
  co_return Result<void>{};
}

// A task's URIs when they all share one HTTP origin (a saved password may
// belong to it), else nothing.
std::optional<std::vector<std::string>> saved_password_uris(const aria2::Aria2Task& task) {
  std::vector<std::string> uris;
  for (const auto& file : task.files) {
    for (const auto& uri : file.uris) uris.push_back(uri.uri);
  }
  if (uris.empty() || !uris_share_http_origin(uris)) return std::nullopt;
  return uris;
}

// Gives the download its saved password back when its options name the
// user of a saved credential of its origin but hold no password. True when set.
awaitable<Result<bool>> restore_saved_password(TaskServiceState& tasks, DatabaseState& db,
                                               const std::string& gid,
                                               const std::vector<std::string>& uris,
                                               const json& options) {
  const auto user = options.find("http-user");
  if (user == options.end() || !user->is_string() || options.contains("http-passwd")) {
    co_return false;
  }
  auto found = co_await database::find_http_auth_credential(db, uris.front());
  if (!found) co_return fail(found.error());
  if (!*found || (*found)->username != user->get<std::string>()) co_return false;
  json change = {{"http-passwd", std::move((*found)->password)}};
  auto changed = co_await tasks::change_option(tasks, gid, std::move(change));
  if (!changed) co_return fail(changed.error());
  co_return true;
}

// The task's gid: the options' own, or a new one written into them.
Result<std::string> ensure_gid(json& options) {
  auto it = options.find("gid");
  if (it == options.end()) {
    std::string gid = generate_task_gid();
    options["gid"] = gid;
    return gid;
  }
  if (!it->is_string()) return fail(AppError::invalid_input(std::string(kInvalidTaskId)));
  return it->get<std::string>();
}

// Magnet links: the selection options and, when the user must choose the
// files, the selection row under the task's gid. True when a row was written.
awaitable<Result<bool>> apply_magnet_selection(const SubmissionStates& states, DatabaseState* db,
                                               json& options) {
  auto preferences = preferences_of(states);
  if (!preferences) co_return fail(preferences.error());
  if (!options.is_object()) co_return fail(AppError::invalid_input(std::string(kOptionsNotObject)));
  if (!build_bt_add_options(*preferences, options)) co_return false;
  auto gid = ensure_gid(options);
  if (!gid) co_return fail(gid.error());
  if (db == nullptr) {
    co_return fail(AppError::database(std::string(database::kDatabaseUnavailable)));
  }
  // Insert-or-ignore: a row that already existed under this gid (the caller
  // chose the gid of another task) is not ours to remove after a refusal.
  const auto policy = preferences->magnet_file_selection_policy;
  auto inserted =
      co_await database::with_database(*db, [&gid, policy](Connection& c) -> Result<bool> {
        if (auto done = database::insert_bt_selection(c, *gid, policy); !done) {
          return fail(done.error());
        }
        return c.changes() > 0;
      });
  if (!inserted) co_return fail(inserted.error());
  co_return *inserted;
}

// Streaming media options of HTTP downloads: the engine probes the media
// first and downloads it in the default format unless the caller said
// otherwise. With the automatic selection on, the task gets its gid now and
// is marked selection-managed before it exists, so the media policy confirms
// it as soon as the engine waits; answers that gid.
awaitable<std::optional<std::string>> apply_media_options(config::RuntimeConfigState* state,
                                                          TaskServiceState& tasks, json& options) {
  config::RuntimeConfig runtime = config::runtime_config_default();
  if (state != nullptr) runtime = co_await config::runtime_config_snapshot(*state);
  bool automatic = !runtime.media_select_before_download;
  if (auto it = options.find("media"); it != options.end() && *it == "file") automatic = false;
  if (options.contains("media-pause-after-probe")) automatic = false;
  if (!options.contains("media-pause-after-probe")) options["media-pause-after-probe"] = "true";
  if (!options.contains("media-format")) options["media-format"] = runtime.media_default_format;
  if (!automatic) co_return std::nullopt;
  if (!options.contains("gid")) options["gid"] = generate_task_gid();
  const auto& gid = options["gid"];
  if (!gid.is_string()) co_return std::nullopt;
  std::string media_gid = gid.get<std::string>();
  co_await tasks::set_media_task(tasks.policy, media_gid, true);
  co_return media_gid;
}

// Marks the gid of an add that starts at once as announced: the submission
// publishes the new task itself, so the engine's start notice that follows
// is no news. A paused add gets no mark (its start comes with a resume).
// The gid marked, if any.
std::optional<std::string> mark_announced_add(TaskServiceState& tasks, json& options) {
  if (!options.is_object()) return std::nullopt;
  if (auto pause = options.find("pause");
      pause != options.end() && (*pause == "true" || *pause == true)) {
    return std::nullopt;
  }
  if (!options.contains("gid")) options["gid"] = generate_task_gid();
  const json& gid = options["gid"];
  if (!gid.is_string()) return std::nullopt;
  tasks::mark_add_announced(tasks.policy, gid.get<std::string>());
  return gid.get<std::string>();
}

// Whether a failed add certainly left no task behind: refused input or an
// engine rejection. A transport failure may have created it.
bool add_refused(const AppError& error) {
  const auto kind = error.kind();
  return kind == AppError::Kind::InvalidInput || kind == AppError::Kind::Rpc;
}

// The confirming half under SubmissionGate: the row decides again, then the
// engine gets the task unless it has it already, the session is saved and the
// row becomes submitted. `not_created` tells a failure after which the engine
// certainly has no task of this submission (a failed session save comes after
// the add and does not count).
awaitable<Result<std::string>> confirm_request(TaskServiceState& tasks, DatabaseState& db,
                                               const std::string& request_id,
                                               DownloadSource& source, json& options,
                                               bool& not_created) {
  auto row = co_await database::submission_state_by_id(db, request_id);
  if (!row) co_return fail(row.error());
  auto decision = decide_row(*row);
  if (!decision) {
    not_created = true;
    co_return fail(decision.error());
  }
  if (decision->submitted) co_return decision->gid;
  const std::string gid = decision->gid;

  auto snapshot = co_await tasks::fetch_task_snapshot(tasks, true);
  if (!snapshot) co_return fail(snapshot.error());
  bool exists = false;
  for (const auto& task : *snapshot) {
    if (task.gid == gid) {
      exists = true;
      break;
    }
  }
  if (!exists) {
    if (!options.is_object()) {
      not_created = true;
      co_return fail(AppError::invalid_input(std::string(kOptionsNotObject)));
    }
    options["gid"] = gid;
    const auto announced = mark_announced_add(tasks, options);
    auto added = co_await add_torrent(tasks, std::move(source), std::move(options));
    if (!added) {
      if (announced) (void)tasks::take_add_announced(tasks.policy, *announced);
      not_created = add_refused(added.error());
      co_return fail(added.error());
    }
  }

  auto saved = co_await tasks::save_session(tasks);
  if (!saved) co_return fail(saved.error());
  auto updated = co_await database::with_database(
      db, [&request_id](Connection& c) { return mark_submission_submitted(c, request_id); });
  if (!updated) co_return fail(updated.error());
  co_return gid;
}

}  // namespace

std::string normalize_download_uri(std::string_view uri) {
  if (auto url = net::Url::parse(uri); url && url->is_special()) return url->href();
  // Other schemes keep their text; only the scheme is lower-cased.
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::string(uri);
  std::string out(uri);
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = out[i];
    const bool scheme_char =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!scheme_char) return std::string(uri);
    out[i] = net::ascii_lower(c);
  }
  return out;
}

bool is_ed2k_file_link(std::string_view uri) {
  // Only leading white space is skipped; trimming the end cannot change the prefix.
  const std::string_view trimmed = net::trim_unicode_whitespace(uri);
  const std::string_view rest = uri.substr(static_cast<std::size_t>(trimmed.data() - uri.data()));
  return starts_with_ascii_nocase(rest, kEd2kFilePrefix);
}

std::optional<std::size_t> first_magnet_uri(const std::vector<std::string>& uris) {
  for (std::size_t i = 0; i < uris.size(); ++i) {
    if (starts_with_ascii_nocase(uris[i], "magnet:")) return i;
  }
  return std::nullopt;
}

bool uris_share_http_origin(const std::vector<std::string>& uris) {
  if (uris.empty()) return false;
  auto first = net::Url::parse(uris.front());
  if (!first || (first->scheme() != "http" && first->scheme() != "https")) return false;
  for (std::size_t i = 1; i < uris.size(); ++i) {
    auto url = net::Url::parse(uris[i]);
    if (!url || url->scheme() != first->scheme() || url->host_str() != first->host_str() ||
        url->port_or_known_default() != first->port_or_known_default()) {
      return false;
    }
  }
  return true;
}

bool uris_are_http(const std::vector<std::string>& uris) {
  for (const auto& uri : uris) {
    if (!uri.starts_with("http://") && !uri.starts_with("https://")) return false;
  }
  return true;
}

SubmissionStates submission_states(App& app) {
  auto store = config::open_store(app, config::kConfigStore);
  return SubmissionStates{app.shell(),
                          app.state_ptr<TaskServiceState>(),
                          store ? decltype(SubmissionStates::config_store)(std::move(*store))
                                : std::unexpected(std::move(store.error())),
                          app.state<config::RuntimeConfigState>(),
                          app.state<DatabaseState>(),
                          app.state<SubmissionGate>(),
                          app.state<services::ExternalInputQueueState>(),
                          [&app](std::shared_ptr<TaskServiceState> tasks) {
                            media::spawn_media_policy(app, std::move(tasks));
                          }};
}

awaitable<Result<std::string>> submit_download(SubmissionStates states, DownloadRequest request) {
  std::shared_ptr<TaskServiceState> tasks_state = states.tasks;
  if (!tasks_state) co_return fail(state_not_managed("TaskServiceState"));
  TaskServiceState& tasks = *tasks_state;
  DatabaseState* db = states.history;
  SubmissionGate* gate = states.gate;
  json& options = request.options;

  // The request check, without locks; repeated under the gate.
  if (request.request_id) {
    // The user has answered this request, whatever comes of it: it no longer
    // counts among those waiting for an answer.
    if (states.external_inputs != nullptr) {
      states.external_inputs->awaiting.settle(*request.request_id);
    }
    if (db == nullptr) {
      co_return fail(AppError::database(std::string(database::kDatabaseUnavailable)));
    }
    auto row = co_await database::submission_state_by_id(*db, *request.request_id);
    if (!row) co_return fail(row.error());
    auto decision = decide_row(*row);
    if (!decision) co_return fail(decision.error());
    if (decision->submitted) co_return decision->gid;
    if (!options.is_object()) {
      co_return fail(AppError::invalid_input(std::string(kOptionsNotObject)));
    }
    auto stored =
        co_await apply_stored_request(states, *db, *request.request_id, request.source, options);
    if (!stored) co_return fail(stored.error());
    options["gid"] = decision->gid;
  }

  {
    auto preferences = preferences_of(states);
    if (!preferences) co_return fail(preferences.error());
    if (auto checked = validate_remembered_save_location(*preferences, options); !checked) {
      co_return fail(checked.error());
    }
  }

  bool selection_written = false;
  std::optional<std::string> media_gid;
  if (auto* source = std::get_if<UriSource>(&request.source)) {
    auto from_uris = co_await apply_uri_credentials(db, source->uris, options);
    if (!from_uris) co_return fail(from_uris.error());
    for (auto& uri : source->uris) uri = normalize_download_uri(uri);
    const std::vector<std::string>& uris = source->uris;
    if (auto checked = check_file_name_options(options); !checked) co_return fail(checked.error());

    for (const auto& uri : uris) {
      if (!is_ed2k_file_link(uri)) continue;
      if (auto applied = ed2k::apply_ed2k_bootstrap_options(states.shell, options); !applied) {
        co_return fail(applied.error());
      }
      break;
    }

    auto credentials = co_await apply_saved_credentials(db, gate, uris, options);
    if (!credentials) co_return fail(credentials.error());

    if (first_magnet_uri(uris)) {
      auto selection = co_await apply_magnet_selection(states, db, options);
      if (!selection) co_return fail(selection.error());
      selection_written = *selection;
    }

    if (uris_are_http(uris) && options.is_object()) {
      media_gid = co_await apply_media_options(states.runtime_config, tasks, options);
    }
  }
  const std::uint64_t generation = tasks.generation.load(std::memory_order_acquire);

  // The gid whose selection row is removed again when the engine refuses the task.
  std::optional<std::string> cleanup_gid;
  if (options.is_object()) {
    if (auto it = options.find("gid"); it != options.end() && it->is_string()) {
      cleanup_gid = it->get<std::string>();
    }
  }

  auto add_guard = co_await tasks.operation_lock.lock();
  Result<std::string> result;
  bool not_created = false;
  if (!request.request_id) {
    const auto announced = mark_announced_add(tasks, options);
    result = co_await add_torrent(tasks, std::move(request.source), std::move(options));
    if (!result && announced) (void)tasks::take_add_announced(tasks.policy, *announced);
    not_created = !result && add_refused(result.error());
  } else if (gate == nullptr) {
    result = fail(state_not_managed("SubmissionGate"));
    not_created = true;
  } else {
    auto gate_guard = co_await gate->mutex.lock();
    result = co_await confirm_request(tasks, *db, *request.request_id, request.source, options,
                                      not_created);
  }

  if (result) {
    tasks::publish_task_change(states.shell, *result);
  } else if (selection_written && cleanup_gid && not_created) {
    // The task was not created: the selection row written for it must not outlive it.
    auto deleted = co_await database::delete_bt_selection(*db, *cleanup_gid);
    if (!deleted) result = fail(deleted.error());
  }
  add_guard.unlock();

  if (media_gid) {
    // An engine start during the submission cleared the selection-managed
    // set; the task then waits for the user like any probed download. A task
    // the engine certainly did not create leaves nothing to watch.
    const bool restarted = tasks.generation.load(std::memory_order_acquire) != generation;
    if (!restarted && !(not_created && !result)) {
      if (states.start_media_policy) states.start_media_policy(tasks_state);
    } else {
      co_await tasks::set_media_task(tasks.policy, *media_gid, false);
    }
  }
  co_return result;
}

awaitable<Result<void>> cancel_download_request(App& app, std::string id) {
  auto* gate = app.state<SubmissionGate>();
  if (gate == nullptr) co_return fail(state_not_managed("SubmissionGate"));
  auto* db = app.state<DatabaseState>();
  if (db == nullptr) {
    co_return fail(AppError::database(std::string(database::kDatabaseUnavailable)));
  }
  auto gate_guard = co_await gate->mutex.lock();
  auto cancelled = co_await database::with_database(
      *db, [&id](Connection& c) { return mark_submission_cancelled(c, id); });
  if (!cancelled) co_return fail(cancelled.error());
  services::settle_external_input(app, id);
  co_return Result<void>{};
}

// --- rows ----------------------------------------------------------------------------

Result<void> insert_submission_row(Connection& c, std::string_view id, std::string_view fingerprint,
                                   std::string_view gid) {
  const std::array<SqlValue, 3> values{std::string(id), std::string(fingerprint), std::string(gid)};
  auto inserted = database::db_execute_params(c, kInsertSubmissionSql, values);
  if (!inserted) return fail(inserted.error());
  return {};
}

Result<std::optional<std::string>> submission_fingerprint(Connection& c, std::string_view id) {
  return database::db_query_optional_text(c, kSelectFingerprintSql, id);
}

Result<std::int64_t> mark_submission_confirming(Connection& c, std::string_view id,
                                                std::string_view request_text) {
  const std::array<SqlValue, 2> values{std::string(id), std::string(request_text)};
  return database::db_execute_params(c, kConfirmingSql, values);
}

Result<std::int64_t> mark_submission_submitted(Connection& c, std::string_view id) {
  return database::db_execute_text_param(c, kSubmittedSql, id);
}

Result<std::int64_t> mark_submission_cancelled(Connection& c, std::string_view id) {
  return database::db_execute_text_param(c, kCancelledSql, id);
}

awaitable<Result<std::size_t>> restore_saved_passwords(App& app) {
  auto* tasks = app.state<TaskServiceState>();
  auto* db = app.state<DatabaseState>();
  if (tasks == nullptr || db == nullptr) co_return std::size_t{0};
  const bool available = co_await database::database_is_available(*db);
  if (!available) co_return std::size_t{0};
  // Only a download of an origin with a saved credential can get a password
  // back: with none saved, as for most users, no task is read at all, so a
  // long queue does not hold up the engine start with its options.
  auto saved = co_await database::list_http_auth_credentials(*db);
  if (!saved) co_return fail(saved.error());
  std::unordered_set<std::string> origins;
  for (const auto& credential : *saved) origins.insert(credential.origin);
  if (origins.empty()) co_return std::size_t{0};

  auto waiting = co_await tasks::tell_waiting(*tasks, 0, 1000);
  if (!waiting) co_return fail(waiting.error());
  std::vector<std::string> gids;
  std::vector<std::vector<std::string>> uris;
  for (const auto& task : *waiting) {
    auto task_uris = saved_password_uris(task);
    if (!task_uris) continue;
    auto origin = database::normalize_credential_origin(task_uris->front());
    if (!origin || !origins.contains(*origin)) continue;
    gids.push_back(task.gid);
    uris.push_back(std::move(*task_uris));
  }
  auto options = co_await tasks::get_options(*tasks, gids);
  std::size_t restored = 0;
  for (std::size_t i = 0; i < gids.size(); ++i) {
    Result<bool> done = false;
    if (!options[i]) {
      done = fail(options[i].error());
    } else {
      done = co_await restore_saved_password(*tasks, *db, gids[i], uris[i], *options[i]);
    }
    if (!done) {
      log::warn(kDownloadsLogTarget,
                fmt::format("downloads: cannot set the saved password of {}: {}", gids[i],
                            done.error().to_string()));
    } else if (*done) {
      ++restored;
    }
  }
  co_return restored;
}

}  // namespace kestrune::downloads
