/*
 * Starts, moves, restarts and stops the server of the local HTTP API. http_api_start does its work
 * under the lock in HttpApiState: it stops the old server, settles between loopback and all
 * interfaces, binds, and when that fails lets switch_port find, save and bind another port.
 * sync_http_api_after_engine_start compares the running server with the settings and starts again
 * only on a difference. http_api_bind leaves the stored handle alone, so its callers store the
 * result while the lock is held.
 */
#include "services/http_api/server.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "app/app.h"
#include "app/log.h"
#include "services/config/preferences.h"
#include "services/config/runtime_config.h"
#include "services/config/store.h"
#include "services/http_api/router.h"
#include "services/http_routes/access.h"
#include "services/port_guard/port_guard.h"
#include "shell/shell.h"

namespace kestrune::http_api {

namespace {

using port_guard::PortKind;
using port_guard::PortSwitchFailureReason;
using port_guard::PortSwitchSource;

constexpr std::string_view kRuntimeLog = "kestrune_lib::services";

// Remote access only with a secret; otherwise the server stays on loopback.
bool remote_permitted(App& app, bool remote, std::uint16_t port, bool announce) {
  // A loopback server needs no secret, so the store is not opened and nothing is announced.
  if (!remote) return false;
  // Read from the store on each call, so a secret set later counts at the next start. A store that
  // cannot be read gives an empty secret and so refuses remote access.
  if (!extension_api_secret(app).empty()) return true;
  // The sync step asks with `announce` false because it only predicts the outcome; the start that
  // may follow asks again with true, which keeps one refusal from being reported twice.
  if (announce) {
    log::error(kHttpApiLogTarget,
               fmt::format("http_api: remote access refused on port {}: extensionApiSecret "
                           "is empty; listening on 127.0.0.1 only",
                           port));
    const nlohmann::json payload{{"port", port}, {"reason", "missingSecret"}};
    if (auto emitted = app.shell().emit(kRemoteAccessRefusedEvent, payload); !emitted) {
      log::warn(kHttpApiLogTarget, "http_api: emit failed: " + format_app_error(emitted.error()));
    }
  }
  return false;
}

// The replacement port after the requested one could not be bound.
awaitable<Result<std::uint16_t>> switch_port(App& app, std::uint16_t requested, bool remote,
                                             HttpApiState& state) {
  // Both stores are opened before the search because the new port is saved through both; if either
  // fails, the switch ends before a port is tried.
  auto config_store = config::open_store(app, config::kConfigStore);
  if (!config_store) {
    co_return fail(AppError::store("Failed to open config.json: " + config_store.error()));
  }
  auto system_store = config::open_store(app, config::kSystemStore);
  if (!system_store) {
    co_return fail(AppError::store("Failed to open system.json: " + system_store.error()));
  }
  // Missing or malformed preferences become an empty object, so the readers below are handed an
  // object in each case.
  nlohmann::json preferences =
      config::preferences_store(**config_store).value_or(nlohmann::json::object());
  if (!preferences.is_object()) preferences = nlohmann::json::object();

  const auto policy = port_guard::read_port_conflict_policy(preferences);
  if (!policy.allows(PortKind::ExtensionApi)) {
    (void)port_guard::emit_port_auto_switch_failed(
        app.shell(), {requested, PortKind::ExtensionApi, PortSwitchFailureReason::Disabled,
                      PortSwitchSource::ExtensionApi});
    co_return fail(AppError::io(fmt::format("Failed to bind HTTP API on port {}", requested)));
  }

  // The whole set of ports is filled because save_port_preferences takes all of them; only
  // extension_api changes further down.
  config::PortValues ports;
  ports.rpc = port_guard::read_port_preference(preferences, PortKind::Rpc);
  ports.extension_api = port_guard::read_port_preference(preferences, PortKind::ExtensionApi);
  ports.bt = port_guard::read_port_preference(preferences, PortKind::Bt);
  ports.ed2k = port_guard::read_port_preference(preferences, PortKind::Ed2k);
  ports.ed2k_udp = port_guard::read_port_preference(preferences, PortKind::Ed2kUdp);
  // Ports set for the other services are left out even if nothing listens on them now. `requested`
  // is listed on its own because it can differ from the saved extension port; when both are equal
  // the set keeps one.
  const std::set<std::uint16_t> exclusion{ports.rpc,  ports.extension_api, ports.bt,
                                          ports.ed2k, ports.ed2k_udp,      requested};
  // Binds a socket per candidate: the blocking pool's work.
  auto search = [policy, exclusion] { return port_guard::find_free_port(policy, exclusion); };
  const auto found = co_await app.runtime().run_blocking(search);
  if (!found) {
    (void)port_guard::emit_port_auto_switch_failed(
        app.shell(), {requested, PortKind::ExtensionApi, PortSwitchFailureReason::NoAvailablePort,
                      PortSwitchSource::ExtensionApi});
    co_return fail(AppError::engine("No available extension API port"));
  }
  ports.extension_api = *found;
  // A failed save ends the switch here, before the event and the bind, so this path starts no
  // server on a port that the preferences do not name.
  if (auto saved =
          config::save_port_preferences(**config_store, **system_store, preferences, ports);
      !saved) {
    co_return fail(saved.error());
  }
  (void)port_guard::emit_port_auto_switched(app.shell(),
                                            {{PortKind::ExtensionApi, requested, *found}});

  // The search hands back a number, not an open socket, so another process can still take the port
  // before this bind. The failure event then names the found port, not the requested one.
  auto bound = co_await http_api_bind(app, *found, remote);
  if (!bound) {
    (void)port_guard::emit_port_auto_switch_failed(
        app.shell(), {*found, PortKind::ExtensionApi, PortSwitchFailureReason::BindFailed,
                      PortSwitchSource::ExtensionApi});
    co_return fail(bound.error());
  }
  const std::uint16_t port = bound->port;
  // The caller already holds state.lock, which is why the handle can be stored here without
  // locking.
  state.server = std::move(*bound);
  co_return port;
}

}  // namespace

awaitable<bool> http_api_allow_remote(App& app) {
  if (auto* state = app.state<config::RuntimeConfigState>()) {
    const config::RuntimeConfig snapshot = co_await config::runtime_config_snapshot(*state);
    co_return snapshot.allow_remote_access;
  }
  co_return allow_remote_access(app);
}

awaitable<Result<HttpApiServerHandle>> http_api_bind(App& app, std::uint16_t port, bool remote) {
  // `remote` is fixed for the life of this server's handlers; a changed setting takes effect only
  // through a new bind.
  auto shared = std::make_shared<HttpApiShared>(HttpApiShared{app, remote});
  net::HttpServerLimits limits;
  std::vector<Route> extra_routes;
  // The routes are copied, not moved, because the next restart needs them again. Without a managed
  // state the default limits and no extra routes apply.
  if (auto* state = app.state<HttpApiState>()) {
    limits = state->limits;
    extra_routes = state->extra_routes;
  }
  auto handler = build_http_api_router(std::move(shared), std::move(extra_routes));
  const std::string address = remote ? "0.0.0.0" : "127.0.0.1";
  auto bound =
      net::HttpServer::bind(app.runtime().io_context(), address, port, std::move(handler), limits);
  if (!bound) {
    co_return fail(
        AppError::io(fmt::format("Failed to bind HTTP API on port {}: {}", port, bound.error())));
  }
  auto server = std::move(*bound);
  server->start();
  log::info(kHttpApiLogTarget,
            fmt::format("http_api: listening on {}:{}", address, server->port()));
  // The port is asked of the server and not taken from the argument, since a request for port 0
  // ends on a number picked by the system.
  co_return HttpApiServerHandle{server, server->port(), remote};
}

awaitable<void> http_api_await_shutdown(HttpApiServerHandle handle) {
  if (!handle.server) co_return;
  handle.server->stop();
  co_await handle.server->wait_stopped();
}

awaitable<Result<std::uint16_t>> http_api_start(App& app, std::uint16_t port) {
  auto* state = app.state<HttpApiState>();
  if (state == nullptr) co_return fail(AppError::engine("HttpApiState not managed"));
  // Held to the end, through the stop, the bind and switch_port, none of which takes the lock
  // itself.
  auto guard = co_await state->lock.lock();

  if (state->server) {
    HttpApiServerHandle old = std::move(*state->server);
    // Moving the handle out leaves the optional engaged, so without the reset the state would
    // still claim a server if the bind below failed.
    state->server.reset();
    log::info(kHttpApiLogTarget,
              fmt::format("http_api: stopping server on port {} for rebind to {}", old.port, port));
    // Waiting here lets go of the old listening socket before the bind, which matters when the
    // restart uses the same port.
    co_await http_api_await_shutdown(std::move(old));
  }

  const bool wanted_remote = co_await http_api_allow_remote(app);
  const bool remote = remote_permitted(app, wanted_remote, port, /*announce=*/true);
  auto bound = co_await http_api_bind(app, port, remote);
  if (bound) {
    const std::uint16_t actual = bound->port;
    state->server = std::move(*bound);
    co_return actual;
  }
  log::warn(kHttpApiLogTarget, fmt::format("http_api: bind failed on port {}: {}", port,
                                           format_app_error(bound.error())));
  co_return co_await switch_port(app, port, remote, *state);
}

awaitable<void> sync_http_api_after_engine_start(App& app) {
  std::uint16_t port = 0;
  if (auto* runtime = app.state<config::RuntimeConfigState>()) {
    const config::RuntimeConfig snapshot = co_await config::runtime_config_snapshot(*runtime);
    port = snapshot.extension_api_port;
  } else {
    port = extension_api_port(app);
  }
  const bool wanted_remote = co_await http_api_allow_remote(app);
  auto* state = app.state<HttpApiState>();
  if (state == nullptr) co_return;
  // What would run after a start: remote only with a secret.
  const bool remote = remote_permitted(app, wanted_remote, port, /*announce=*/false);
  bool same = false;
  {
    // This scope must end before http_api_start, which takes the same lock and would otherwise
    // wait for its own caller.
    auto guard = co_await state->lock.lock();
    // Compared with the permitted value, not the wish: with remote access set but no secret,
    // `remote` is false, which equals a running loopback server, and no restart happens.
    same = state->server && state->server->port == port && state->server->remote == remote;
  }
  if (same) co_return;
  auto started = co_await http_api_start(app, port);
  if (started) {
    log::info(kRuntimeLog,
              fmt::format("runtime_services: HTTP API listening on port {}", *started));
    co_return;
  }
  // http_api_start has already tried a replacement port by now, so this failure is final and no
  // server runs.
  log::warn(kRuntimeLog, fmt::format("runtime_services: HTTP API bind failed on port {}: {}", port,
                                     format_app_error(started.error())));
  (void)port_guard::emit_port_auto_switch_failed(
      app.shell(), {port, PortKind::ExtensionApi, PortSwitchFailureReason::BindFailed,
                    PortSwitchSource::Startup});
}

awaitable<void> stop_http_api_on_exit(App& app) {
  auto* state = app.state<HttpApiState>();
  if (state == nullptr) co_return;
  std::optional<HttpApiServerHandle> handle;
  {
    auto guard = co_await state->lock.lock();
    // Only the handle is taken under the lock; the wait for open connections happens after its
    // release. The reset is needed because a moved-from optional still holds a value.
    handle = std::move(state->server);
    state->server.reset();
  }
  if (handle) co_await http_api_await_shutdown(std::move(*handle));
}

}  // namespace kestrune::http_api
