#pragma once
// The local HTTP API's life: starting and restarting the server on a port
// (moving to a free port of the port-conflict range when the port is taken and
// the user allows it), the graceful stop, the readers of the settings that say
// where it listens, the restart after an engine start and the exit step.
//
//   auto port = co_await http_api::http_api_start(app, 29110);  // the port bound
//
// Remote access (all IPv4 interfaces) needs a non-empty `extensionApiSecret`:
// without one the server stays on 127.0.0.1, logs the refusal and emits
// kRemoteAccessRefusedEvent.

#include <cstdint>
#include <string_view>

#include "app/awaitable.h"
#include "app/error.h"
#include "services/http_routes/access.h"
#include "services/http_routes/state.h"

namespace kestrune {
class App;
}

namespace kestrune::http_api {

inline constexpr std::string_view kRemoteAccessRefusedEvent = "http-api-remote-access-refused";

// The runtime configuration snapshot's allowRemoteAccess, or allow_remote_access.
[[nodiscard]] awaitable<bool> http_api_allow_remote(App& app);

// Builds the router, binds 127.0.0.1 (or 0.0.0.0) and starts serving.
// Io "Failed to bind HTTP API on port {}: {}" when the bind fails.
[[nodiscard]] awaitable<Result<HttpApiServerHandle>> http_api_bind(App& app, std::uint16_t port,
                                                                   bool remote);

// Stops one server and waits until its last connection has ended (requests
// in progress finish; the server's stop deadline bounds the wait).
awaitable<void> http_api_await_shutdown(HttpApiServerHandle handle);

// Stops the running server, if any, and starts a new one; the port it listens
// on. Port 0 lets the system pick; the port actually bound is returned and kept.
[[nodiscard]] awaitable<Result<std::uint16_t>> http_api_start(App& app, std::uint16_t port);

// After an engine start: restarts the server when its port or remote-access
// setting differ from what runs (or none runs). Failures are logged and
// announced with port-auto-switch-failed; nothing is returned.
awaitable<void> sync_http_api_after_engine_start(App& app);

// The exit step: takes the server out of the state and stops it.
awaitable<void> stop_http_api_on_exit(App& app);

}  // namespace kestrune::http_api
