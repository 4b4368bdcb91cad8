#pragma once
// The three short-lived recovery tasks: after a crash of the running engine,
// after a port bind failure it reported, and after its RPC stopped answering.
// Each is spawned once by whoever noticed the problem, checks that a recovery
// is still wanted, and runs a restart with its own cause. Nobody waits for them.

#include <cstdint>
#include <optional>
#include <string>

#include "app/awaitable.h"
#include "engine/output.h"

namespace kestrune {
class App;
}

namespace kestrune::engine {

// A recovery is wanted while the supervisor wants the engine running and its
// phase is running. (The output reader uses the same test to tell a crash.)
[[nodiscard]] bool engine_recovery_wanted(App& app);

awaitable<void> engine_crash_watcher(App& app, std::uint32_t generation, std::int32_t exit_code,
                                     std::optional<std::int32_t> signal);
awaitable<void> engine_port_conflict_watcher(App& app, std::uint32_t generation,
                                             port_guard::PortKind kind);
awaitable<void> engine_rpc_health_watcher(App& app, std::string detail);

void spawn_engine_crash_watcher(App& app, std::uint32_t generation, std::int32_t exit_code,
                                std::optional<std::int32_t> signal);
void spawn_engine_port_conflict_watcher(App& app, std::uint32_t generation,
                                        port_guard::PortKind kind);

// Called by the statistics service after exactly five failed polls in a row,
// with the display text of the fifth error. Returns at once.
void request_unhealthy_rpc_recovery(App& app, std::string detail);

}  // namespace kestrune::engine
