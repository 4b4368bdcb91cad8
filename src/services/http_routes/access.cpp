/*
 * Holds the checks and replies that the routes of the local HTTP API share. Settings come from the
 * config store on each call, so a change applies to the next request. The bearer check compares
 * SHA-256 digests and passes failures to the AuthFailureLog in HttpApiState, which decides how
 * often a line is logged. The engine's phase travels from the reader in that state, as a code, to
 * the error name in a 503 reply.
 */
#include "services/http_routes/access.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/log.h"
#include "net/url.h"
#include "services/config/preferences.h"
#include "services/config/store.h"
#include "services/http_routes/state.h"

namespace kestrune::http_api {

namespace {

// The index is the phase code, so the order must not change: engine_unavailable_code relies on it,
// for example on 7 being "recovering".
constexpr std::array<std::string_view, 11> kPhaseNames{
    "stopped", "preparing",  "starting", "probing",  "initializing", "stabilizing",
    "running", "recovering", "stopping", "cleaning", "failed"};

// Hashes `a` and then `b` as one stream, so "Bearer " plus a secret gives the digest of the joined
// text without building that string.
std::array<unsigned char, crypto_hash_sha256_BYTES> digest(std::string_view a, std::string_view b) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> out{};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(a.data()), a.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

bool all_digits(std::string_view s) {
  // Five digits are enough for the highest port, 65535. Only the form is checked, not the value.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Empty both when the store cannot be opened and when it holds no preferences; callers then use
// their defaults.
std::optional<nlohmann::json> preferences_of(App& app) {
  auto store = config::open_store(app, config::kConfigStore);
  if (!store) return std::nullopt;
  return config::preferences_store(**store);
}

}  // namespace

bool is_printable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool is_allowed_extension_origin(std::string_view origin) {
  auto url = net::Url::parse(origin);
  if (!url) return false;
  if (url->scheme() != "moz-extension" && url->scheme() != "chrome-extension") return false;
  const auto& host = url->host();
  if (!host || host->kind == net::Host::Kind::Empty) return false;
  // These schemes are not special in the URL standard, so a missing path stays empty instead of
  // turning into "/".
  return url->username().empty() && url->password().empty() && url->pathname().empty() &&
         !url->query() && !url->fragment();
}

std::uint16_t extension_api_port(App& app) {
  auto prefs = preferences_of(app);
  if (!prefs) return config::kDefaultExtensionApiPort;
  return config::read_port_value(*prefs, "extensionApiPort", config::kDefaultExtensionApiPort);
}

bool allow_remote_access(App& app) {
  auto prefs = preferences_of(app);
  if (!prefs || !prefs->is_object()) return false;
  auto it = prefs->find("allowRemoteAccess");
  return it != prefs->end() && it->is_boolean() && it->get<bool>();
}

std::string extension_api_secret(App& app) {
  auto store = config::open_store(app, config::kConfigStore);
  // An unreadable store, a missing key and a value that is not a string all read the same as no
  // secret set.
  if (!store) return {};
  auto prefs = config::preferences_store(**store);
  if (!prefs || !prefs->is_object()) return {};
  auto it = prefs->find("extensionApiSecret");
  if (it == prefs->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool bearer_token_matches(std::string_view authorization, std::string_view secret) {
  // Equal digests of equal inputs; sodium_memcmp takes the same time whatever differs.
  const auto expected = digest("Bearer ", secret);
  const auto given = digest(authorization, {});
  // Both digests have the same fixed size, as sodium_memcmp requires, however long the header was.
  return sodium_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

unsigned check_bearer_token(App& app, const net::HttpServerRequest& request,
                            std::string_view secret) {
  // With no secret configured, no token is asked for.
  if (secret.empty()) return 0;
  // A missing or unprintable header leaves this empty. It then goes through the same comparison
  // and fails, because the expected text starts with "Bearer ".
  std::string_view authorization;
  if (const auto* value = request.header("authorization");
      value && is_printable_header_value(*value)) {
    authorization = *value;
  }
  if (bearer_token_matches(authorization, secret)) return 0;
  // Without a managed state the count stays 1, so each failure gets its own line. A count of 0
  // logs nothing, yet the answer is still 401.
  std::uint64_t count = 1;
  if (auto* state = app.state<HttpApiState>()) {
    count = state->auth_failures.record(AuthFailureLog::Clock::now());
  }
  if (count == 1) {
    log::warn(kHttpApiLogTarget, kUnauthorizedLog);
  } else if (count > 1) {
    log::warn(kHttpApiLogTarget, fmt::format("{} count={}", kUnauthorizedLog, count));
  }
  return 401;
}

// With an interval of one second, failures at 0, 0.2, 0.5 and 1.1 seconds return 1, 0, 0 and 3.
// The interval runs from the last reported failure, not the last one seen, so a steady flood still
// gets its regular line.
std::uint64_t AuthFailureLog::record(Clock::time_point now) {
  std::lock_guard lk(mutex_);
  if (last_ && now - *last_ < interval_) {
    ++suppressed_;
    return 0;
  }
  last_ = now;
  const std::uint64_t count = suppressed_ + 1;
  suppressed_ = 0;
  return count;
}

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  // Brackets are handled first because an IPv6 address has colons of its own: "[::1]:29110" splits
  // into "[::1]" and "29110".
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    const auto rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (!all_digits(port)) return false;
    }
    return name == "[::1]";
  }
  // A bare "::1" fails here, since the text after its first colon is ":1" and not digits.
  // "localhost:" fails too, as an empty port is refused.
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!all_digits(port)) return false;
  }
  if (name == "127.0.0.1") return true;
  // The length of "localhost", checked first so that the loop stays inside both strings. The loop
  // ignores ASCII case: "LocalHost" passes.
  if (name.size() != 9) return false;
  for (std::size_t i = 0; i < 9; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "localhost"[i]) return false;
  }
  return true;
}

std::uint8_t engine_phase_code(App& app) {
  auto* state = app.state<HttpApiState>();
  if (state == nullptr || !state->engine_phase) return 0;
  const std::uint8_t code = state->engine_phase(app);
  // A code beyond the table is reported as 0, "stopped".
  return code < kPhaseNames.size() ? code : 0;
}

std::string_view engine_phase_name(std::uint8_t code) {
  return code < kPhaseNames.size() ? kPhaseNames[code] : kPhaseNames[0];
}

std::string_view engine_unavailable_code(std::uint8_t code) {
  // These are the phases that lead up to running; 6, "running" itself, takes the default like the
  // stopping and failed ones.
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
      return "engine_starting";
    default:
      return "engine_unavailable";
  }
}

net::HttpServerResponse engine_unavailable_response(App& app) {
  const nlohmann::json body{{"error", engine_unavailable_code(engine_phase_code(app))}};
  return json_response(503, body.dump());
}

net::HttpServerResponse empty_response(unsigned status) {
  net::HttpServerResponse r;
  r.status = status;
  return r;
}

net::HttpServerResponse json_response(unsigned status, std::string body) {
  net::HttpServerResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

net::HttpServerResponse text_response(unsigned status, std::string body) {
  net::HttpServerResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

}  // namespace kestrune::http_api
