#pragma once
// Download submission: the single road by which a download the user or the
// browser asks for reaches the engine. The front end's add commands and the
// HTTP API's POST /add end here.
//
//   downloads::DownloadRequest request{downloads::UriSource{{url}}, options, request_id};
//   auto gid = co_await downloads::submit_download(downloads::submission_states(app),
//                                                  std::move(request));
//
// (Build the request as a named local: a braced temporary inside a co_await
// expression is destroyed twice by g++ 12.)
//
// It completes the engine options (file-name checks, the remembered save
// location, ED2K bootstrap files, saved HTTP credentials, the magnet selection
// options and row, the media options), makes a submission with a request id
// idempotent against download_submissions, creates the task through
// add_torrent under the task service's operation lock and publishes
// `tasks:changed`.
//
// A request id names a browser request recorded by POST /add. The row decides:
// no row "Download request expired", cancelled "Download request was
// cancelled", submitted returns the stored gid without an engine call, pending
// or confirming creates the task under the row's reserved gid (unless the
// engine has it already), saves the engine session and marks the row
// submitted, clearing its stored request (cookie and headers included).
//
// A magnet's selection row is removed again only when this submission wrote
// it and the engine certainly has no task for it (refused input, an engine
// rejection, or a request found expired or cancelled under the gate); a
// failed session save after the add keeps it.
//
// Lock order: the task service's operation lock, then SubmissionGate, then the
// database mutex. cancel_download_request takes SubmissionGate only, so a
// confirmation and a cancellation of one request never interleave: whichever
// takes the gate first decides the row's final state.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "app/sync.h"
#include "database/sqlite.h"
#include "services/downloads/add_torrent.h"

namespace kestrune {
class App;
class Shell;
}  // namespace kestrune
namespace kestrune::config {
class ConfigStore;
class RuntimeConfigState;
}  // namespace kestrune::config
namespace kestrune::database {
class DatabaseState;
}
namespace kestrune::services {
struct ExternalInputQueueState;
}

namespace kestrune::downloads {

inline constexpr std::string_view kDownloadsLogTarget = "kestrune_lib::services::downloads";
inline constexpr std::string_view kRequestExpired = "Download request expired";
inline constexpr std::string_view kRequestCancelled = "Download request was cancelled";
inline constexpr std::string_view kOptionsNotObject = "Download options must be an object";
inline constexpr std::string_view kInvalidTaskId = "Invalid task ID";

// Managed state (registered empty by the setup hook): serialises the
// confirming half of a submission with cancel_download_request.
class SubmissionGate {
 public:
  AsyncMutex mutex;
  // Unreadable saved credentials are reported once per run, then only at debug level.
  std::atomic<bool> credential_failure_reported{false};
};

// What a submission touches. A missing state (null) fails only the step that
// needs it, as an unregistered one did.
struct SubmissionStates {
  Shell& shell;  // publishes tasks:changed
  std::shared_ptr<tasks::TaskServiceState> tasks;
  // config.json (the download preferences), or why it did not open.
  std::expected<std::shared_ptr<config::ConfigStore>, std::string> config_store;
  config::RuntimeConfigState* runtime_config = nullptr;
  database::DatabaseState* history = nullptr;
  SubmissionGate* gate = nullptr;
  services::ExternalInputQueueState* external_inputs = nullptr;
  // Starts the media policy task, which confirms the media downloads the
  // program selects for itself.
  std::function<void(std::shared_ptr<tasks::TaskServiceState>)> start_media_policy;
};

// The states as the App holds them now.
[[nodiscard]] SubmissionStates submission_states(App& app);

// Creates or finds the engine task; the gid, or the first error.
[[nodiscard]] awaitable<Result<std::string>> submit_download(SubmissionStates states,
                                                             DownloadRequest request);

// Declines a stored browser request: under SubmissionGate, a pending or
// confirming row becomes cancelled and its stored request is cleared. An
// unknown id or a row already submitted or cancelled is no error and changes
// nothing. "Database is unavailable" when no database is open.
[[nodiscard]] awaitable<Result<void>> cancel_download_request(App& app, std::string id);

// The engine keeps no passwords across its restarts: each waiting or paused
// download that logs in with a user name saved for its origin gets the saved
// password again (the engine holds such downloads paused until then). Returns
// how many got one; failures of single downloads are logged.
[[nodiscard]] awaitable<Result<std::size_t>> restore_saved_passwords(App& app);

// --- download_submissions rows on a connection the caller holds ----------------
// POST /add records a request (pending), reads its fingerprint back and parks
// it for confirmation; submission and cancellation end it.

// INSERT OR IGNORE: an existing row of the id is left as it is.
[[nodiscard]] Result<void> insert_submission_row(database::Connection& c, std::string_view id,
                                                 std::string_view fingerprint,
                                                 std::string_view gid);
// The stored fingerprint of the id; absent without a row.
[[nodiscard]] Result<std::optional<std::string>> submission_fingerprint(database::Connection& c,
                                                                        std::string_view id);
// pending -> confirming with the compact request text; other states unchanged.
[[nodiscard]] Result<std::int64_t> mark_submission_confirming(database::Connection& c,
                                                              std::string_view id,
                                                              std::string_view request_text);
// -> submitted, the stored request cleared.
[[nodiscard]] Result<std::int64_t> mark_submission_submitted(database::Connection& c,
                                                             std::string_view id);
// pending or confirming -> cancelled, the stored request cleared.
[[nodiscard]] Result<std::int64_t> mark_submission_cancelled(database::Connection& c,
                                                             std::string_view id);

// --- pieces of the submission, for their tests ----------------------------------

// The URI the engine gets: http, https, ftp and the other special schemes as
// the URL parser writes them (scheme and host in lower case), any other
// scheme lower-cased and the rest unchanged. aria2c refuses "HTTP://".
[[nodiscard]] std::string normalize_download_uri(std::string_view uri);
// Whether a URI (leading Unicode white space skipped) is an ED2K file link.
[[nodiscard]] bool is_ed2k_file_link(std::string_view uri);
// The first URI beginning with "magnet:" in any letter case, or nothing.
[[nodiscard]] std::optional<std::size_t> first_magnet_uri(const std::vector<std::string>& uris);
// Saved credentials apply when the first URI is http or https and every URI
// parses and has its origin (scheme, host, port).
[[nodiscard]] bool uris_share_http_origin(const std::vector<std::string>& uris);
// Every URI begins with exactly "http://" or "https://" (an empty list too).
[[nodiscard]] bool uris_are_http(const std::vector<std::string>& uris);

}  // namespace kestrune::downloads
