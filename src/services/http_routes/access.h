#pragma once
// The checks the local HTTP API's handlers share: the extension origin rule,
// the optional bearer token, the Host check against DNS rebinding, and the
// answer of a route the engine cannot serve.

#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_server.h"

namespace kestrune {
class App;
}

namespace kestrune::http_api {

// The client identification value the browser extension sends in
// `x-kestrune-client` (16 ASCII bytes).
inline constexpr std::string_view kClientIdentification = "kestrune-browser";
inline constexpr std::string_view kUnauthorizedLog =
    "http_api: 401 Unauthorized (invalid or missing Bearer token)";

// Every byte in 0x20..0x7E, or a tab.
[[nodiscard]] bool is_printable_header_value(std::string_view value);

// moz-extension:// or chrome-extension:// with a host and nothing else (no
// user, password, path, query or fragment): "chrome-extension://id" passes,
// "chrome-extension://id/" does not.
[[nodiscard]] bool is_allowed_extension_origin(std::string_view origin);

// `extensionApiPort` of config.json by the port-value rule; 29110 otherwise.
[[nodiscard]] std::uint16_t extension_api_port(App& app);
// True only for the JSON value true under `allowRemoteAccess` of config.json.
[[nodiscard]] bool allow_remote_access(App& app);

// `extensionApiSecret` of the preferences, read afresh; empty when absent.
[[nodiscard]] std::string extension_api_secret(App& app);

// Whether `authorization` is exactly "Bearer " + secret, compared in constant
// time (both sides hashed first, so not even the length leaks).
[[nodiscard]] bool bearer_token_matches(std::string_view authorization, std::string_view secret);

// 0 when the request may go on, else 401 (logged, at most once a second).
[[nodiscard]] unsigned check_bearer_token(App& app, const net::HttpServerRequest& request,
                                          std::string_view secret);

// The Host a loopback request may name: 127.0.0.1, localhost or [::1], each
// with an optional decimal port. Any other name may be a page reached through
// DNS rebinding.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// 0 stopped ... 10 failed; 0 when nothing reports the engine's phase.
[[nodiscard]] std::uint8_t engine_phase_code(App& app);
// "stopped", "preparing", ..., "failed".
[[nodiscard]] std::string_view engine_phase_name(std::uint8_t code);
// "engine_starting" for phases 1-5 and 7, else "engine_unavailable".
[[nodiscard]] std::string_view engine_unavailable_code(std::uint8_t code);
// 503 with {"error": code}.
[[nodiscard]] net::HttpServerResponse engine_unavailable_response(App& app);

// --- response helpers shared by the routes ---
[[nodiscard]] net::HttpServerResponse empty_response(unsigned status);
[[nodiscard]] net::HttpServerResponse json_response(unsigned status, std::string body);
[[nodiscard]] net::HttpServerResponse text_response(unsigned status, std::string body);

}  // namespace kestrune::http_api
