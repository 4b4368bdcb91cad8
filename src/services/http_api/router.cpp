/*
 * Turns a parsed request into a response through one coroutine, dispatch, which works on a Router
 * built once and shared by the requests. It chooses the general or the media RouteSet from the
 * path, and that choice fixes the CORS values, the body limit and the table searched. Handlers
 * only produce a status, headers and body; finish then adds the common headers to whatever came
 * out, including 404 and 405. The status handlers at the end look up their services in App per
 * request, so they can answer while the engine is absent.
 */
#include "services/http_api/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "app/app.h"
#include "app/log.h"
#include "database/history_db.h"
#include "services/http_routes/access.h"
#include "services/http_routes/state.h"
#include "services/tasks/pause.h"
#include "services/tasks/task_service.h"

namespace kestrune::http_api {

namespace {

using net::HttpServerRequest;
using net::HttpServerResponse;
using ordered = nlohmann::ordered_json;

// Selects the media set and is cut off before matching, so media patterns are written without it.
constexpr std::string_view kMediaPrefix = "/media/v2";
// Sent even when no origin is allowed, so that a cache does not reuse a reply made for one origin
// for another.
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Header values ready to send. The members are views, so they need text with static lifetime, such
// as the literals below.
struct Cors {
  std::string_view methods;
  std::string_view headers;
};
constexpr Cors kGeneralCors{"GET,POST,OPTIONS", "content-type,authorization,x-kestrune-client"};
constexpr Cors kMediaCors{"GET,POST,PUT,DELETE,OPTIONS",
                          "content-type,range,x-upload-offset,authorization,x-kestrune-client"};

// The limit is not enforced here; dispatch passes it on in RouteContext for whoever reads the
// body. The order of `routes` matters, because the first entry that fits both path and method
// wins.
struct RouteSet {
  Cors cors;
  std::size_t body_limit;
  std::vector<Route> routes;
};

// Held by shared_ptr from the request handler and from each running dispatch, so it lives until
// the last of them ends.
struct Router {
  std::shared_ptr<HttpApiShared> shared;
  RouteSet general;
  RouteSet media;
};

// Splits on every '/', keeping empty pieces: "/a/b" gives "a" and "b", "/a/" gives "a" and "", "/"
// gives one empty piece. A path without a leading '/' gives none. The pieces are views into
// `path`, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    // For the last piece `slash` is npos, and substr then takes all that is left.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The pattern's {name} segments matched against `path`; nothing when it does not match.
std::optional<std::vector<std::string>> match(std::string_view pattern, std::string_view path) {
  const auto want = segments(pattern);
  const auto have = segments(path);
  // Empty pieces count, so "/ping/" has two segments and does not match the pattern "/ping".
  if (want.size() != have.size()) return std::nullopt;
  std::vector<std::string> params;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // A placeholder fills a whole segment: "/a/{x}" against "/a/7" yields "7", and against "/a/"
    // nothing. Values are copied as they appear in the path, with no percent-decoding, and in
    // pattern order; the names are not kept.
    if (want[i].size() >= 2 && want[i].front() == '{' && want[i].back() == '}') {
      if (have[i].empty()) return std::nullopt;
      params.emplace_back(have[i]);
    } else if (want[i] != have[i]) {
      return std::nullopt;
    }
  }
  return params;
}

// The character after the prefix must be '/', otherwise "/media/v20" would be taken for a media
// path.
bool is_media_path(std::string_view path) {
  return path == kMediaPrefix ||
         (path.starts_with(kMediaPrefix) && path.size() > kMediaPrefix.size() &&
          path[kMediaPrefix.size()] == '/');
}

// The origin the CORS layer echoes: printable and an extension's.
std::optional<std::string> allowed_origin(const HttpServerRequest& request) {
  const auto* origin = request.header("origin");
  if (origin == nullptr || !is_printable_header_value(*origin) ||
      !is_allowed_extension_origin(*origin)) {
    return std::nullopt;
  }
  return *origin;
}

// 400 or 403 when the request may not go on; nothing otherwise. The client
// header is asked for whatever the Origin: Firefox sends none on an
// extension's GET, and a page's plain GET (an <img> for instance) sends none
// either, while no page can add the header without a preflight we refuse.
std::optional<unsigned> client_check(const HttpServerRequest& request) {
  const auto path = request.path();
  if (const auto* origin = request.header("origin");
      origin != nullptr &&
      (!is_printable_header_value(*origin) || !is_allowed_extension_origin(*origin))) {
    return 403;
  }
  // These two skip only the client header. The Origin test above has already run, so a page with a
  // foreign Origin gets 403 here too.
  if (path == "/ping" || path == "/version") return std::nullopt;
  if (const auto* client = request.header("x-kestrune-client");
      client && *client == kClientIdentification) {
    return std::nullopt;
  }
  return 400;
}

// Before anything else: a loopback peer must name a loopback Host (a page
// reached through DNS rebinding names its own), and a peer from elsewhere is
// refused while no API secret is set.
std::optional<unsigned> access_check(App& app, const HttpServerRequest& request) {
  // For a remote peer the Host is not looked at; the configured secret is the condition. This only
  // requires that a secret exists, and comparing the token is left to the handlers.
  if (!request.peer_is_loopback) {
    if (extension_api_secret(app).empty()) return 403;
    return std::nullopt;
  }
  const auto* host = request.header("host");
  // A missing Host is a malformed request (400); one that names another machine is misdirected
  // (421).
  if (host == nullptr) return 400;
  if (!is_loopback_host(*host)) return 421;
  return std::nullopt;
}

// The four-iterator form of std::equal returns false for different lengths instead of reading past
// the shorter text. In ASCII a lower-case letter lies 32 above its capital, 'A' being 65 and 'a'
// 97.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// To be called once per response, after the handler has set its own headers, since it appends
// without looking for duplicates other than Cache-Control. Without an allowed origin the
// Allow-Origin header is left out, and a browser then withholds the reply from the page.
void finish(HttpServerResponse& response, const std::optional<std::string>& origin) {
  if (origin) response.headers.push_back({"Access-Control-Allow-Origin", *origin});
  response.headers.push_back({"Vary", std::string(kVary)});
  // A route may have set it already (the media routes do, for every reply).
  const bool cache_set = std::any_of(
      response.headers.begin(), response.headers.end(),
      [](const net::HttpField& field) { return ascii_iequals(field.name, "cache-control"); });
  if (!cache_set) response.headers.push_back({"Cache-Control", "no-store"});
  response.headers.push_back({"X-Content-Type-Options", "nosniff"});
}

// `router` is taken by value so the coroutine keeps the table alive while suspended. `request` and
// `body` are references, so the caller must keep them until the coroutine has finished.
awaitable<HttpServerResponse> dispatch(std::shared_ptr<Router> router,
                                       const HttpServerRequest& request,
                                       net::HttpBodyReader& body) {
  App& app = router->shared->app;
  // This refusal skips finish, so it carries none of the common headers.
  if (auto refused = access_check(app, request)) co_return empty_response(*refused);

  const auto path = request.path();
  const bool media = is_media_path(path);
  const RouteSet& set = media ? router->media : router->general;
  const auto origin = allowed_origin(request);

  // Answered for any path, known or not, before the client check: a browser's preflight does not
  // carry the custom header itself, it only asks whether it may be sent. Refusal shows in the
  // missing Allow-Origin header, not in the status.
  if (request.method == "OPTIONS") {
    HttpServerResponse preflight = empty_response(200);
    preflight.headers.push_back({"Access-Control-Allow-Methods", std::string(set.cors.methods)});
    preflight.headers.push_back({"Access-Control-Allow-Headers", std::string(set.cors.headers)});
    finish(preflight, origin);
    co_return preflight;
  }

  // The refusal still goes through finish, so an allowed extension can read the status.
  if (auto refused = client_check(request)) {
    HttpServerResponse r = empty_response(*refused);
    finish(r, origin);
    co_return r;
  }

  // "/media/v2/x" is matched as "/x". The bare prefix leaves an empty path, which has no segments
  // and so fits no pattern that starts with '/'.
  const std::string_view route_path = media ? path.substr(kMediaPrefix.size()) : path;
  // HEAD runs the GET handler in full, with the same token checks.
  const std::string_view method =
      request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
  const Route* found = nullptr;
  std::vector<std::string> params;
  // Collects the methods of routes that fit the path but not the method. A DELETE on "/stat" ends
  // with "GET,HEAD" and gets 405; a path that fits no route leaves it empty and gets 404.
  std::string allow;
  for (const auto& route : set.routes) {
    auto matched = match(route.pattern, route_path);
    if (!matched) continue;
    if (route.method == method) {
      found = &route;
      params = std::move(*matched);
      break;
    }
    if (!allow.empty()) allow += ',';
    allow += route.method;
    if (route.method == "GET") allow += ",HEAD";
  }

  HttpServerResponse response;
  if (found != nullptr) {
    // Lives in this coroutine's frame, so the reference given to the handler stays valid until the
    // co_await returns.
    RouteContext context{*router->shared, request, body, set.body_limit, std::move(params)};
    response = co_await found->handler(context);
  } else if (!allow.empty()) {
    response = empty_response(405);
    response.headers.push_back({"Allow", allow});
  } else {
    response = empty_response(404);
  }
  finish(response, origin);
  co_return response;
}

// --- status routes ---

std::string action_response(const std::optional<std::string>& error) {
  // Gives {"status":"ok"} or {"status":"error","error":"..."}, with status first because the
  // ordered type keeps insertion order.
  ordered body;
  body["status"] = error ? "error" : "ok";
  if (error) body["error"] = *error;
  return body.dump();
}

constexpr std::string_view kEngineNotRunning = "Engine not running";

}  // namespace

// Takes over both arguments and builds the table once; the returned handler holds the only lasting
// reference to it. A new general route is added to the list here and needs a handler declared in
// the header.
net::HttpRequestHandler build_http_api_router(std::shared_ptr<HttpApiShared> shared,
                                              std::vector<Route> media_routes) {
  auto router = std::make_shared<Router>();
  router->shared = std::move(shared);
  router->general = RouteSet{kGeneralCors,
                             kGeneralBodyLimit,
                             {
                                 {"GET", "/ping", &http_ping},
                                 {"POST", "/add", &http_add_download},
                                 {"GET", "/downloads/capabilities", &http_download_features},
                                 {"GET", "/version", &http_version},
                                 {"GET", "/stat", &http_stat},
                                 {"POST", "/pause-all", &http_pause_all},
                                 {"POST", "/resume-all", &http_resume_all},
                             }};
  router->media = RouteSet{kMediaCors, kMediaBodyLimit, std::move(media_routes)};
  // Each call passes a copy of the pointer into dispatch, so a request in progress survives the
  // destruction of this handler.
  return [router](const HttpServerRequest& request, net::HttpBodyReader& body) {
    return dispatch(router, request, body);
  };
}

// Needs no token and reads no service state, so it answers whatever the engine is doing.
awaitable<HttpServerResponse> http_ping(RouteContext&) {
  ordered body;
  body["product"] = "kestrune";
  body["status"] = "ok";
  body["version"] = KESTRUNE_VERSION;
  co_return json_response(200, body.dump());
}

// Also without a token. It reports the engine's phase as App knows it and does not wait for the
// engine.
awaitable<HttpServerResponse> http_version(RouteContext& context) {
  ordered body;
  body["app"] = KESTRUNE_VERSION;
  body["engine"] = engine_phase_name(engine_phase_code(context.shared.app));
  co_return json_response(200, body.dump());
}

// Refusal sends the JSON text null, so the body still parses as JSON. A missing task service and a
// failed call give the client the same reply; only the failed call is logged here.
awaitable<HttpServerResponse> http_stat(RouteContext& context) {
  App& app = context.shared.app;
  if (check_bearer_token(app, context.request, extension_api_secret(app)) != 0) {
    co_return json_response(401, "null");
  }
  auto* state = app.state<tasks::TaskServiceState>();
  if (state == nullptr) co_return engine_unavailable_response(app);
  auto stat = co_await tasks::get_global_stat(*state);
  if (!stat) {
    log::error(kHttpApiLogTarget,
               "http_api: get_global_stat failed: " + format_app_error(stat.error()));
    co_return engine_unavailable_response(app);
  }
  ordered body;
  body["downloadSpeed"] = stat->download_speed;
  body["uploadSpeed"] = stat->upload_speed;
  body["numActive"] = stat->num_active;
  body["numWaiting"] = stat->num_waiting;
  body["numStopped"] = stat->num_stopped;
  body["numStoppedTotal"] = stat->num_stopped_total;
  co_return json_response(200, body.dump());
}

// Once the token has passed, failures are reported in the body under HTTP 200, so a client must
// read "status" and not rely on the code. The same holds for http_resume_all.
awaitable<HttpServerResponse> http_pause_all(RouteContext& context) {
  App& app = context.shared.app;
  if (check_bearer_token(app, context.request, extension_api_secret(app)) != 0) {
    co_return empty_response(401);
  }
  log::info(kHttpApiLogTarget, "http_api: POST /pause-all");
  auto* state = app.state<tasks::TaskServiceState>();
  if (state == nullptr) {
    co_return json_response(200, action_response(std::string(kEngineNotRunning)));
  }
  auto* history = app.state<database::DatabaseState>();
  auto paused = co_await tasks::pause_tasks(history, *state, std::nullopt, true);
  if (!paused) co_return json_response(200, action_response(format_app_error(paused.error())));
  co_return json_response(200, action_response(std::nullopt));
}

// The resumed and blocked counts go to the log only; the client gets "ok" even when some tasks
// were blocked.
awaitable<HttpServerResponse> http_resume_all(RouteContext& context) {
  App& app = context.shared.app;
  if (check_bearer_token(app, context.request, extension_api_secret(app)) != 0) {
    co_return empty_response(401);
  }
  log::info(kHttpApiLogTarget, "http_api: POST /resume-all");
  auto* state = app.state<tasks::TaskServiceState>();
  if (state == nullptr) {
    co_return json_response(200, action_response(std::string(kEngineNotRunning)));
  }
  auto* history = app.state<database::DatabaseState>();
  auto resumed = co_await tasks::resume_eligible_tasks(history, *state);
  if (!resumed) co_return json_response(200, action_response(format_app_error(resumed.error())));
  log::info(kHttpApiLogTarget, fmt::format("http_api: POST /resume-all resumed={} blocked={}",
                                           resumed->resumed, resumed->blocked));
  co_return json_response(200, action_response(std::nullopt));
}

// Asks the engine on each call and answers only if it declares the feature itself. A failed call,
// a reply that is no object, and a missing or non-array "downloadFeatures" all end in the same
// unavailable response.
awaitable<HttpServerResponse> http_download_features(RouteContext& context) {
  App& app = context.shared.app;
  if (check_bearer_token(app, context.request, extension_api_secret(app)) != 0) {
    co_return json_response(401, "null");
  }
  auto* state = app.state<tasks::TaskServiceState>();
  if (state == nullptr) co_return engine_unavailable_response(app);
  auto version = co_await tasks::get_version(*state);
  if (!version) co_return engine_unavailable_response(app);
  bool declared = false;
  if (version->is_object()) {
    if (auto it = version->find("downloadFeatures"); it != version->end() && it->is_array()) {
      for (const auto& feature : *it) {
        // The is_string test must come first, as get<std::string> throws on other types; such
        // entries are passed over.
        if (feature.is_string() && feature.get<std::string>() == "filename-hints") declared = true;
      }
    }
  }
  if (!declared) co_return engine_unavailable_response(app);
  // A constant text is enough, because this point is reached only when "filename-hints" was found.
  co_return json_response(200,
                          R"({"filenameHints":true,"product":"kestrune","protocolVersion":2})");
}

}  // namespace kestrune::http_api
