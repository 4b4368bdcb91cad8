#pragma once
// What the engine life cycle needs of the port guard: the reconciliation before
// a start and after a reported bind failure, and the free-port tests of the
// restart's port wait.

#include <cstdint>
#include <vector>

#include "app/error.h"
#include "engine/output.h"

namespace kestrune {
class App;
}

namespace kestrune::engine {

// The start's reconciliation; its error is only logged by the caller.
[[nodiscard]] Result<void> reconcile_ports_before_start(App& app);
// Re-checks the reported port and moves it when it is taken. True when at
// least one port changed (a restart is then worth it).
[[nodiscard]] Result<bool> reconcile_port_after_bind_failure(App& app, BindFailurePort port);

[[nodiscard]] bool engine_tcp_port_free(std::uint16_t port);
[[nodiscard]] bool engine_udp_port_free(std::uint16_t port);

}  // namespace kestrune::engine
