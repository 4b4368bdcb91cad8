// POST /add: one download handed over by the browser extension, recorded
// idempotently under its request id, then submitted at once or parked for the
// user's confirmation.

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/log.h"
#include "database/history_db.h"
#include "database/submissions.h"
#include "net/proxy_settings.h"
#include "net/url.h"
#include "services/download_options/add_request.h"
#include "services/download_options/browser_options.h"
#include "services/download_options/preferences.h"
#include "services/downloads/submission.h"
#include "services/external_input/queue.h"
#include "services/frontend_action/queue.h"
#include "services/http_api/router.h"
#include "services/http_routes/access.h"
#include "services/http_routes/state.h"

namespace kestrune::http_api {

namespace {

using database::SubmissionState;
using downloads::AddRequest;
using net::HttpServerResponse;

// Counted in bytes, which equals characters here because valid_request_id admits ASCII only: an id
// of 128 passes, one of 129 is refused.
constexpr std::size_t kMaxRequestIdBytes = 128;

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// Strips spaces and tabs from both ends and also lowers ASCII letters, so callers compare the
// result with lower-case literals directly.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// application/json, or application/<anything>+json; parameters allowed.
bool is_json_media_type(const std::string* content_type) {
  if (content_type == nullptr) return false;
  // With no ';' find gives npos and substr keeps the whole value. "Application/JSON ;
  // charset=utf-8" is cut to "Application/JSON " and becomes "application/json".
  const std::string type = trim(std::string_view(*content_type).substr(0, content_type->find(';')));
  if (!type.starts_with("application/")) return false;
  // 12 is the length of "application/", which the check above has just proved present.
  const std::string_view subtype = std::string_view(type).substr(12);
  // The size test asks for something before the suffix: "ld+json" has 7 characters and passes, a
  // bare "+json" has 5 and does not.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// Accepts 1 to 128 ASCII letters, digits, '-' or ':'. An empty id is refused, since the id is the
// key under which a repeated request finds its row.
bool valid_request_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdBytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The ed2k and thunder links are recognised from the raw text, so they pass even when the URL
// parser rejected them. The other schemes need a parsed URL, and text that failed to parse is
// refused.
bool accepted_url(std::string_view url, const std::optional<net::Url>& parsed) {
  if (starts_with_icase(url, "ed2k://")) return true;
  if (starts_with_icase(url, "thunder://")) return true;
  if (!parsed) return false;
  const auto& scheme = parsed->scheme();
  return scheme == "http" || scheme == "https" || scheme == "sftp" || scheme == "magnet";
}

bool torrent_path(const std::optional<net::Url>& parsed) {
  if (!parsed) return false;
  std::string path = parsed->pathname();
  for (char& c : path) c = ascii_lower(c);
  return path.ends_with(".torrent");
}

// URLs go through the summariser, and the cookie, user agent and filename are reduced to whether
// they are present, so their values do not reach this log line. An empty string counts as absent.
void log_request(const AddRequest& r) {
  const bool has_user_agent = r.user_agent && !r.user_agent->empty();
  const bool has_cookie = r.cookie && !r.cookie->empty();
  const bool has_filename = r.filename && !r.filename->empty();
  log::info(kHttpApiLogTarget,
            fmt::format("http_api: POST /add url={} final_url={} header_count={} "
                        "has_user_agent={} has_cookie={} source=http-api filename={}",
                        net::summarize_url_for_log(r.url),
                        r.final_url ? net::summarize_url_for_log(*r.final_url) : "none",
                        r.request_headers.size(), has_user_agent, has_cookie,
                        has_filename ? "present" : "none"));
}

// ordered_json keeps insertion order, so the reply reads id, action, gid. The gid key is left out,
// not set to null, when there is none.
std::string add_response(const std::string& id, std::string_view action,
                         const std::optional<std::string>& gid) {
  nlohmann::ordered_json body;
  body["id"] = id;
  body["action"] = action;
  if (gid) body["gid"] = *gid;
  return body.dump();
}

// What hand_off reports when nothing failed. `action` is a view and must point at text that
// outlives the coroutines; the values used here are string literals.
struct Outcome {
  std::string_view action;
  std::optional<std::string> gid;
  bool too_many_waiting = false;  // nothing offered: the user has enough to answer
};

constexpr std::string_view kTooManyWaiting =
    "Too many downloads are waiting for confirmation in Kestrune; answer them in its window, "
    "then send this one again.";

// Inserts the request's row, then reads back what is stored under the id, so a new request and a
// repeat take the same path. A repeat with the same fingerprint gets the stored row; one with
// another fingerprint ends in a conflict, which the client sees as 409.
awaitable<Result<database::SubmissionRow>> record_submission(database::DatabaseState& db,
                                                             const std::string& id,
                                                             const std::string& fingerprint) {
  // The guard lives to the end of the coroutine, so the insert and both reads run under one lock.
  auto guard = co_await database::database_lock(db);
  if (!guard) co_return fail(guard.error());
  // Generated on each call, repeats included. Callers must use the gid in the returned row, as
  // this one is only a candidate.
  const std::string reserved = downloads::generate_task_gid();
  auto step = [&](database::Connection& c) -> Result<database::SubmissionRow> {
    if (auto inserted = downloads::insert_submission_row(c, id, fingerprint, reserved); !inserted) {
      return fail(inserted.error());
    }
    auto stored = downloads::submission_fingerprint(c, id);
    // Two layers are unpacked here: the Result tells whether the query worked, the optional inside
    // it whether a row was found. A row missing straight after the insert is reported as a
    // database error.
    if (!stored) return fail(stored.error());
    if (!*stored) return fail(AppError::database("Download request row is missing"));
    if (**stored != fingerprint) {
      return fail(AppError::conflict("Download request ID already belongs to different input"));
    }
    auto row = database::submission_by_request_id_query(c, id);
    if (!row) return fail(row.error());
    if (!*row) return fail(AppError::database("Download request row is missing"));
    return **row;
  };
  co_return co_await guard->run(step);
}

// Parks a request for the user in three steps: take a place in the queue, store the request text
// with the row, then offer it to the user. A failure in the second step gives the place back, so
// failed requests do not use up the limit.
awaitable<Result<Outcome>> confirmation_path(App& app, database::DatabaseState& db,
                                             const AddRequest& request) {
  // The bound comes first, so a refused request leaves its row as it was.
  const auto admitted = services::admit_external_input(app, request.id);
  // A full queue is a normal Outcome, not an error; the flag makes http_add_download answer 429
  // instead of 200.
  if (admitted == services::OfferOutcome::Full) {
    co_return Outcome{"needs-confirmation", std::nullopt, true};
  }
  const std::string text = downloads::write_add_request(request);
  // Declared outside the block so the result survives it, while the guard is released at its
  // closing brace, before the queue is touched again.
  Result<std::int64_t> updated = std::int64_t{0};
  {
    auto guard = co_await database::database_lock(db);
    if (!guard) {
      updated = fail(guard.error());
    } else {
      auto update = [&](database::Connection& c) {
        return downloads::mark_submission_confirming(c, request.id, text);
      };
      updated = co_await guard->run(update);
    }
  }
  if (!updated) {
    // Only a place taken by this very call is given back. With another outcome, such as a repeat
    // of a request already in the queue, the entry is not this call's to remove.
    if (admitted == services::OfferOutcome::Offered)
      services::settle_external_input(app, request.id);
    co_return fail(updated.error());
  }
  // Comes after the row is updated, so the user is not asked about a request whose text failed to
  // be stored.
  services::offer_external_input(app, request);
  co_return Outcome{"needs-confirmation", std::nullopt};
}

// Submits without asking. The options are built first, so bad input fails before submit_download
// is called, and the request id travels with the submission to tie it to its row.
awaitable<Result<Outcome>> direct_path(App& app, const downloads::Preferences& prefs,
                                       const AddRequest& request) {
  auto options = downloads::build_input_engine_options(prefs, request);
  if (!options) co_return fail(options.error());
  downloads::DownloadRequest submission{downloads::UriSource{{request.url}}, std::move(*options),
                                        request.id};
  downloads::SubmissionStates states = downloads::submission_states(app);
  auto gid = co_await downloads::submit_download(std::move(states), std::move(submission));
  if (!gid) co_return fail(gid.error());
  // Runs only after a successful submission, and its result does not affect the reply.
  if (prefs.extension_download_behavior == downloads::ExtensionDownloadBehavior::Show) {
    services::dispatch_frontend_action(app, services::FrontendAction::ShowDownloads, "http-api");
  }
  co_return Outcome{"submitted", std::move(*gid)};
}

// Steps after the body has been read and the request logged.
awaitable<Result<Outcome>> hand_off(App& app, const AddRequest& request) {
  // The id and the URL are checked before the database is opened, so invalid input leaves no row
  // behind.
  if (!valid_request_id(request.id)) {
    co_return fail(AppError::invalid_input("Invalid download request ID"));
  }
  // A parse failure is not yet an error, because accepted_url lets ed2k and thunder links through
  // unparsed.
  std::optional<net::Url> parsed;
  if (auto url = net::Url::parse(request.url)) parsed = std::move(*url);
  if (!accepted_url(request.url, parsed)) {
    co_return fail(AppError::invalid_input("Unsupported download URL"));
  }
  auto prefs = downloads::load_browser_download_preferences(app);
  if (!prefs) co_return fail(prefs.error());
  auto opened = co_await database::open_database_state(app);
  if (!opened) co_return fail(opened.error());
  // Looked up only after open_database_state has succeeded, and still checked, since the state is
  // reached through a pointer that may be null.
  auto* db = app.state<database::DatabaseState>();
  if (db == nullptr) {
    co_return fail(AppError::database(std::string(database::kDatabaseUnavailable)));
  }
  const std::string fingerprint = downloads::add_request_fingerprint(request);
  auto row = co_await record_submission(*db, request.id, fingerprint);
  if (!row) co_return fail(row.error());

  // The stored state decides what a repeat gets. Submitted returns the recorded gid without
  // submitting again, Cancelled stays cancelled, and Confirming goes through the queue again.
  // Pending covers a new row and one whose earlier attempt did not get further; both continue
  // below.
  switch (row->state) {
    case SubmissionState::Submitted:
      co_return Outcome{"submitted", row->gid};
    case SubmissionState::Cancelled:
      co_return Outcome{"cancelled", std::nullopt};
    case SubmissionState::Confirming:
      co_return co_await confirmation_path(app, *db, request);
    case SubmissionState::Pending:
      break;
  }
  const bool confirm =
      prefs->extension_download_behavior == downloads::ExtensionDownloadBehavior::Confirm ||
      torrent_path(parsed);
  if (confirm) co_return co_await confirmation_path(app, *db, request);
  co_return co_await direct_path(app, *prefs, request);
}

// Bad ids and URLs give 400 and a reused id with different input gives 409. The default turns the
// remaining kinds into 503, so a new kind of error lands there until it gets its own case.
unsigned status_for(const AppError& error) {
  switch (error.kind()) {
    case AppError::Kind::InvalidInput:
      return 400;
    case AppError::Kind::Conflict:
      return 409;
    default:
      return 503;
  }
}

}  // namespace

// Checks run from cheap to costly, each with its own status: 401 for the token, 415 for the media
// type, 400 for broken JSON, 422 for JSON of the wrong shape. Only then does hand_off touch the
// database.
awaitable<HttpServerResponse> http_add_download(RouteContext& context) {
  App& app = context.shared.app;
  // The token comes before the body: an unauthenticated caller never makes
  // the server buffer or parse a body.
  if (check_bearer_token(app, context.request, extension_api_secret(app)) != 0) {
    co_return empty_response(401);
  }
  if (!is_json_media_type(context.request.header("content-type"))) {
    co_return text_response(415, "Expected request with `Content-Type: application/json`");
  }
  auto body = co_await read_route_body(context);
  // On failure the error is itself a finished response, so it is returned as it stands.
  if (!body) co_return std::move(body.error());
  // accept tests syntax alone, which is what separates 400 from 422. In the 400 branch the reader
  // runs just to obtain its message, with a fixed text in case it reports no error.
  if (!nlohmann::json::accept(*body)) {
    auto read = downloads::read_add_request(*body);
    const std::string why = read ? std::string("syntax error") : read.error().display();
    co_return text_response(400, "Failed to parse the request body as JSON: " + why);
  }
  auto request = downloads::read_add_request(*body);
  if (!request) {
    co_return text_response(422, "Failed to deserialize the JSON body into the target type: " +
                                     request.error().display());
  }
  log_request(*request);

  auto outcome = co_await hand_off(app, *request);
  // The details go to the log; the client gets the status with an empty body.
  if (!outcome) {
    log::error(kHttpApiLogTarget,
               "http_api: download handoff failed: " + format_app_error(outcome.error()));
    co_return empty_response(status_for(outcome.error()));
  }
  // Must be tested before the 200 below, because a refused request also carries the
  // "needs-confirmation" action.
  if (outcome->too_many_waiting) {
    log::warn(kHttpApiLogTarget,
              fmt::format("http_api: POST /add refused: {} downloads already wait for confirmation",
                          services::kMaxAwaitingInputs));
    co_return text_response(429, std::string(kTooManyWaiting));
  }
  co_return json_response(200, add_response(request->id, outcome->action, outcome->gid));
}

}  // namespace kestrune::http_api
