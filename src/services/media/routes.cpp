/*
 * Serves the extension's media API: capabilities, and the creation, viewing, cancelling and
 * submission of probes. Handlers authorise the caller, read a body where the route takes one,
 * obtain the runtime and answer with uncached JSON or a media error. Probes and submissions share
 * the runtime's operations table; its lock is held while a change is decided, journalled and then
 * stored, in that order. Probing itself runs as a spawned task, so creation answers at once and
 * the client reads progress through the GET route. A submission first moves its operation from
 * Ready to Starting, and engine work begins after the lock is released.
 */
#include "services/media/routes.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "net/url.h"
#include "services/config/runtime_config.h"
#include "services/http_routes/access.h"
#include "services/media/assets.h"
#include "services/media/errors.h"
#include "services/media/journal.h"
#include "services/media/probe.h"
#include "services/media/records.h"
#include "services/media/runtime.h"
#include "services/media/submission.h"
#include "services/media/uuid.h"
#include "services/media/validation.h"
#include "services/tasks/policy.h"
#include "services/tasks/task_service.h"

namespace kestrune::media {

using http_api::RouteContext;
using net::HttpServerResponse;
using nlohmann::json;

namespace {

HttpServerResponse ok_response(const json& body) {
  HttpServerResponse response = http_api::json_response(200, body.dump());
  // A probe's view changes as its operation moves on, so a cached answer would show an old state.
  response.headers.push_back({"cache-control", "no-store"});
  return response;
}

// The {id} segment the router matched; refused as the HTTP server's own
// client error when it is not a UUID.
std::optional<Uuid> path_id(const RouteContext& context) {
  if (context.params.empty()) return std::nullopt;
  return Uuid::parse(context.params.front());
}

// A plain text answer, unlike the coded media errors that the handlers give for their other
// refusals.
HttpServerResponse bad_path_id() {
  return http_api::text_response(400,
                                 "Invalid URL: Cannot parse `id` with value: UUID parsing failed");
}

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// application/json, or an application type whose subtype ends in "+json";
// parameters after ";" are allowed.
bool is_json_content_type(const net::HttpServerRequest& request) {
  const std::string* header = request.header("content-type");
  if (header == nullptr) return false;
  // Without a ";" find returns npos, and substr then takes the whole header.
  // "Application/Problem+JSON; charset=utf-8" is cut to "Application/Problem+JSON", and its
  // subtype is compared below as "problem+json".
  std::string_view type = std::string_view(*header).substr(0, header->find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  const std::string lower = ascii_lower(type);
  constexpr std::string_view kApplication = "application/";
  if (!lower.starts_with(kApplication)) return false;
  const std::string_view subtype = std::string_view(lower).substr(kApplication.size());
  // The size test refuses a bare "+json", which has exactly five characters and no name before the
  // suffix.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// The body of a JSON route; nothing when the content type, the size or the
// transfer refuses it.
awaitable<std::optional<std::string>> json_body(RouteContext& context) {
  // The type is checked before the transfer, so a body of the wrong type is not read at all.
  if (!is_json_content_type(context.request)) co_return std::nullopt;
  auto body = co_await http_api::read_route_body(context);
  if (!body) co_return std::nullopt;
  co_return std::move(*body);
}

// Collects the captures named by track URLs, each once. URLs that are not capture URLs are
// skipped, and manifests and keys are not looked at.
std::vector<Uuid> capture_ids_of(const InputPlan& plan) {
  std::vector<Uuid> ids;
  for (const InputTrack& track : plan.tracks) {
    for (const std::string& url : track.urls) {
      if (auto id = capture_id_from_url(url)) ids.push_back(*id);
    }
  }
  // Byte order of the identifiers is the byte order of their texts.
  std::sort(ids.begin(), ids.end());
  // unique drops only neighbouring repeats, which is why the sort comes first: b, a, b becomes a,
  // b, b and then a, b.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The states in which expires_at still counts. Once a submission has made the operation Starting,
// the handlers no longer report it as expired.
bool waits_for_selection(OperationState state) {
  return state == OperationState::Probing || state == OperationState::Ready;
}

// The states that take up one of the kMaxActiveOperations places; finished operations count only
// towards the table's total.
bool is_active(OperationState state) {
  return state == OperationState::Probing || state == OperationState::Ready ||
         state == OperationState::Starting;
}

awaitable<std::string> default_format_text(App& app) {
  // Without a configuration state in the app, the built-in default format is used.
  if (auto* state = app.state<config::RuntimeConfigState>()) {
    config::RuntimeConfig snapshot = co_await config::runtime_config_snapshot(*state);
    co_return snapshot.media_default_format;
  }
  co_return config::runtime_config_default().media_default_format;
}

// Steps of POST /probes under the operations lock.
awaitable<MediaResult<json>> admit_probe(App& app, std::shared_ptr<MediaRuntime> runtime,
                                         ProbeRequest request, Source engine_source,
                                         std::string fingerprint, Format format,
                                         std::vector<std::uint16_t> ports) {
  std::shared_ptr<Clock> clock = shared_app_clock(app);
  // Held to the end of the function, across the journal write. Two requests with the same id
  // therefore cannot both find it absent and start two probes.
  auto table = co_await runtime->operations_table.lock();
  const std::int64_t now = clock_unix_ms(*clock);
  // A known id is answered from the table and starts nothing, which lets a client repeat a request
  // whose answer it lost. A cancelled operation skips the fingerprint test, so its id shows the
  // cancelled view whatever the new source is.
  if (auto it = table->find(request.id); it != table->end()) {
    const Operation& known = it->second;
    if (known.state != OperationState::Cancelled && known.fingerprint != fingerprint) {
      co_return std::unexpected(MediaErrorCode::Conflict);
    }
    // The limit itself counts as expired: with expires_at 1000, a request at 999 gets the view and
    // one at 1000 gets Expired.
    if (now >= known.expires_at && waits_for_selection(known.state)) {
      co_return std::unexpected(MediaErrorCode::Expired);
    }
    co_return probe_view_json(known);
  }

  // Validation judges the source as received, not the engine form, and comes after the lookup, so
  // a repetition is not judged again.
  if (!validate_media_source(request.source, ports)) {
    co_return std::unexpected(MediaErrorCode::UnsupportedSource);
  }
  const auto active = std::count_if(table->begin(), table->end(), [](const auto& entry) {
    return is_active(entry.second.state);
  });
  if (static_cast<std::size_t>(active) >= kMaxActiveOperations) {
    co_return std::unexpected(MediaErrorCode::Unavailable);
  }
  // Bounds the whole table, finished operations included, so a new probe can be refused even when
  // few are active.
  if (table->size() >= kMaxOperations) co_return std::unexpected(MediaErrorCode::Unavailable);

  Operation operation = new_operation(request.id, std::move(fingerprint), now, format);
  // Taken from the request, because engine_source already has its capture URLs rewritten.
  operation.capture_ids = capture_ids_of(request.source.input);
  // The journal comes first: if the write fails, the table is unchanged, no probe runs, and the
  // same id can be sent again.
  auto written = co_await journal_upsert(runtime->runtime, runtime->journal, operation);
  if (!written) co_return std::unexpected(written.error());
  // The gid is marked hidden before the probe is spawned, so the policy knows it before any work
  // for it begins.
  co_await tasks::set_hidden_task(runtime->task_service->policy, operation.gid, true);
  table->insert_or_assign(operation.id, operation);
  // The view is made while `operation` is still whole; the next statement moves it into the probe.
  // The table keeps its own copy.
  json view = probe_view_json(operation);
  runtime->runtime.spawn(
      run_media_probe(runtime, std::move(operation), std::move(engine_source), clock));
  co_return view;
}

// Steps 5 to 8 of the submission: the repetition's answer, or the starting copy.
struct SubmissionDecision {
  std::optional<MediaResult<json>> answer;  // a repetition, or a refusal
  std::optional<Operation> starting;        // the first submission, journalled
};

// Decides under the lock what a submit request leads to and sets exactly one member of the result:
// `answer` for a refusal or a repetition, `starting` for the first accepted submission.
awaitable<SubmissionDecision> decide_submission(MediaRuntime& runtime, Clock& clock, Uuid id,
                                                SubmitRequest request) {
  using Answer = MediaResult<json>;
  auto table = co_await runtime.operations_table.lock();
  auto it = table->find(id);
  if (it == table->end())
    co_return SubmissionDecision{Answer(std::unexpected(MediaErrorCode::NotFound)), {}};
  const Operation& operation = it->second;
  // Comes before the expiry test, so a client that repeats a submission after expires_at still
  // learns its outcome.
  if (operation.submission_id) {
    // A repetition has to match in both parts. The same submission id with mkv in place of mp4 is
    // a Conflict, and so is the same selection under a new id.
    if (*operation.submission_id != request.submission_id || !operation.selection ||
        *operation.selection != request.selection) {
      co_return SubmissionDecision{Answer(std::unexpected(MediaErrorCode::Conflict)), {}};
    }
    if (operation.state == OperationState::Failed) {
      co_return SubmissionDecision{Answer(std::unexpected(MediaErrorCode::SourceExpired)), {}};
    }
    if (operation.state == OperationState::Submitted) {
      co_return SubmissionDecision{Answer(submission_reply_json(operation)), {}};
    }
    // Other states, such as Starting, have no final reply to repeat yet.
    co_return SubmissionDecision{Answer(std::unexpected(MediaErrorCode::Unavailable)), {}};
  }
  if (clock_unix_ms(clock) >= operation.expires_at) {
    co_return SubmissionDecision{Answer(std::unexpected(MediaErrorCode::Expired)), {}};
  }
  // The presentation is tested here because the next step dereferences it.
  if (operation.state != OperationState::Ready || !operation.presentation) {
    co_return SubmissionDecision{Answer(std::unexpected(MediaErrorCode::Conflict)), {}};
  }
  if (auto valid = validate_selection(*operation.presentation, request.selection); !valid) {
    co_return SubmissionDecision{Answer(std::unexpected(valid.error())), {}};
  }
  // The changes go to a copy. If the journal write fails, the table still holds a Ready operation
  // without a submission id, and the client can submit again.
  Operation starting = operation;
  starting.selection = request.selection;
  starting.submission_id = request.submission_id;
  starting.state = OperationState::Starting;
  // Retention is counted anew from the submission, not from the creation of the probe.
  starting.retain_until = clock_unix_ms(clock) + kOperationRetentionMs;
  auto written = co_await journal_upsert(runtime.runtime, runtime.journal, starting);
  if (!written) co_return SubmissionDecision{Answer(std::unexpected(written.error())), {}};
  // `it` is still valid after the awaited write because the table stays locked. The table takes a
  // copy, and the caller gets the moved original.
  it->second = starting;
  co_return SubmissionDecision{std::nullopt, std::move(starting)};
}

// The submission runs as a task of its own, so it ends its engine work even
// when the client goes away before the answer.
awaitable<MediaResult<json>> run_submission_task(std::shared_ptr<MediaRuntime> runtime,
                                                 Operation starting) {
  try {
    auto task = start_media_submission(runtime, std::move(starting));
    auto spawned =
        asio::co_spawn(runtime->runtime.task_executor(), std::move(task), asio::use_awaitable);
    // An exception thrown inside the spawned task comes out at this co_await, so it has to stay
    // within the try block to become Unavailable.
    co_return co_await std::move(spawned);
  } catch (const std::exception&) {
    co_return std::unexpected(MediaErrorCode::Unavailable);
  }
}

}  // namespace

awaitable<HttpServerResponse> media_capabilities_route(RouteContext& context) {
  App& app = context.shared.app;
  // Authorisation comes before ensure_media_runtime, so a refused caller does not cause the
  // runtime to be set up.
  if (auto allowed = authorize_extension_request(app, context.request); !allowed) {
    co_return media_error_response(allowed.error());
  }
  auto runtime = co_await ensure_media_runtime(app);
  if (!runtime) co_return media_error_response(runtime.error());
  std::shared_ptr<Clock> clock = shared_app_clock(app);
  auto reply = co_await media_capabilities(**runtime, *clock);
  if (!reply) co_return media_error_response(reply.error());
  co_return ok_response(*reply);
}

awaitable<HttpServerResponse> create_probe_route(RouteContext& context) {
  App& app = context.shared.app;
  // The caller is checked before its body is even read; a refused caller is
  // answered the same whatever the body holds.
  if (auto allowed = authorize_extension_request(app, context.request); !allowed) {
    co_return media_error_response(allowed.error());
  }
  // A wrong content type, a failed transfer and a malformed record all give the same code, so the
  // client does not learn the reader's reason.
  auto body = co_await json_body(context);
  if (!body) co_return media_error_response(MediaErrorCode::UnsupportedSource);
  auto request = read_probe_request(*body);
  if (!request) co_return media_error_response(MediaErrorCode::UnsupportedSource);

  auto runtime = co_await ensure_media_runtime(app);
  if (!runtime) co_return media_error_response(runtime.error());
  std::shared_ptr<Clock> clock = shared_app_clock(app);
  // Only success matters here; the reply is not used. When the capabilities cannot be obtained, no
  // probe is admitted.
  auto capabilities = co_await media_capabilities(**runtime, *clock);
  if (!capabilities) co_return media_error_response(capabilities.error());
  const std::string format_name = co_await default_format_text(app);
  // The configured text has to be one of the known formats. It becomes the operation's initial
  // format, before any selection is made.
  const auto format = format_from_text(format_name);
  if (!format) co_return media_error_response(MediaErrorCode::UnsupportedSelection);
  // Computed before the source is prepared, so it depends on what the client sent and a repeated
  // request compares equal in admit_probe.
  std::string fingerprint = probe_request_fingerprint(*request);
  std::vector<std::uint16_t> ports = co_await program_loopback_ports(app);
  // What the engine gets: capture URLs in their serving-token form, and no
  // header that carries the extension API secret.
  Source engine_source = request->source;
  // Changes the copy in place; request->source keeps the received URLs for validation and for the
  // capture ids.
  auto prepared = co_await prepare_source_for_engine(app, engine_source);
  if (!prepared) co_return media_error_response(prepared.error());

  auto admitted = co_await admit_probe(app, *runtime, std::move(*request), std::move(engine_source),
                                       std::move(fingerprint), *format, std::move(ports));
  if (!admitted) co_return media_error_response(admitted.error());
  co_return ok_response(*admitted);
}

awaitable<HttpServerResponse> get_probe_route(RouteContext& context) {
  const auto id = path_id(context);
  if (!id) co_return bad_path_id();
  App& app = context.shared.app;
  if (auto allowed = authorize_extension_request(app, context.request); !allowed) {
    co_return media_error_response(allowed.error());
  }
  auto runtime = co_await ensure_media_runtime(app);
  if (!runtime) co_return media_error_response(runtime.error());
  std::shared_ptr<Clock> clock = shared_app_clock(app);
  // NotFound stands unless the lookup below replaces it.
  MediaResult<json> view = std::unexpected(MediaErrorCode::NotFound);
  {
    // The block ends the lock before the answer is built. `view` is a JSON value of its own and
    // does not point into the table.
    auto table = co_await (*runtime)->operations_table.lock();
    if (auto it = table->find(*id); it != table->end()) {
      const Operation& operation = it->second;
      // Expiry is judged at the moment of reading, since reconciliation runs only at intervals and
      // an expired probe can still be in the table.
      if (clock_unix_ms(*clock) >= operation.expires_at && waits_for_selection(operation.state)) {
        view = std::unexpected(MediaErrorCode::Expired);
      } else {
        view = probe_view_json(operation);
      }
    }
  }
  if (!view) co_return media_error_response(view.error());
  co_return ok_response(*view);
}

awaitable<HttpServerResponse> cancel_probe_route(RouteContext& context) {
  const auto id = path_id(context);
  if (!id) co_return bad_path_id();
  App& app = context.shared.app;
  if (auto allowed = authorize_extension_request(app, context.request); !allowed) {
    co_return media_error_response(allowed.error());
  }
  auto body = co_await json_body(context);
  if (!body) co_return media_error_response(MediaErrorCode::UnsupportedSource);
  // With exceptions turned off, malformed text gives a discarded value, which the next test
  // refuses.
  const json value = json::parse(*body, nullptr, false);
  // Only an empty object is accepted. An empty array and null also count as empty, so the object
  // test is needed to refuse them.
  if (value.is_discarded() || !value.is_object() || !value.empty()) {
    co_return media_error_response(MediaErrorCode::UnsupportedSource);
  }
  auto runtime = co_await ensure_media_runtime(app);
  if (!runtime) co_return media_error_response(runtime.error());
  auto cancelled = co_await cancel_media_operation(**runtime, *id);
  if (!cancelled) co_return media_error_response(cancelled.error());
  co_return ok_response(*cancelled);
}

awaitable<HttpServerResponse> submit_probe_route(RouteContext& context) {
  const auto id = path_id(context);
  if (!id) co_return bad_path_id();
  App& app = context.shared.app;
  if (auto allowed = authorize_extension_request(app, context.request); !allowed) {
    co_return media_error_response(allowed.error());
  }
  auto body = co_await json_body(context);
  // Body errors are reported as UnsupportedSelection here, since the body carries a selection and
  // not a source.
  if (!body) co_return media_error_response(MediaErrorCode::UnsupportedSelection);
  auto request = read_submit_request(*body);
  if (!request) co_return media_error_response(MediaErrorCode::UnsupportedSelection);
  auto runtime = co_await ensure_media_runtime(app);
  if (!runtime) co_return media_error_response(runtime.error());
  std::shared_ptr<Clock> clock = shared_app_clock(app);

  // The lock is released when this returns. A repetition that arrives while the engine work runs
  // finds the operation Starting and gets Unavailable.
  SubmissionDecision decision =
      co_await decide_submission(**runtime, *clock, *id, std::move(*request));
  MediaResult<json> result = std::unexpected(MediaErrorCode::Unavailable);
  if (decision.answer) {
    result = std::move(*decision.answer);
  } else if (decision.starting) {
    result = co_await run_submission_task(*runtime, std::move(*decision.starting));
  }
  if (!result) co_return media_error_response(result.error());
  // Announces the task so that its change becomes visible. A repetition answered from the table
  // does this too when its reply holds a gid.
  if (auto gid = result->find("gid"); gid != result->end() && gid->is_string()) {
    tasks::publish_task_change(app.shell(), gid->get<std::string>());
  }
  co_return ok_response(*result);
}

std::vector<http_api::Route> media_http_routes() {
  std::vector<http_api::Route> routes = media_probe_routes();
  for (http_api::Route& route : capture_asset_routes()) routes.push_back(std::move(route));
  return routes;
}

// Handlers with {id} take it as the first path parameter through path_id, so another parameter
// placed before it would be read as the identifier.
std::vector<http_api::Route> media_probe_routes() {
  return {
      {"GET", "/capabilities", &media_capabilities_route},
      {"POST", "/probes", &create_probe_route},
      {"GET", "/probes/{id}", &get_probe_route},
      {"POST", "/probes/{id}/cancel", &cancel_probe_route},
      {"POST", "/probes/{id}/submit", &submit_probe_route},
  };
}

}  // namespace kestrune::media
