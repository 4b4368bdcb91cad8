#pragma once
// Registers the task service the supervisor's engine calls go through, as the
// setup hook does (port 29100, no secret, until the first engine start).

#include "app/app.h"
#include "aria2/rpc.h"
#include "services/tasks/task_service.h"

namespace kestrune::testing {

inline void install_task_service(App& app) {
  app.manage<tasks::TaskServiceState>(tasks::new_task_service_state(tasks::kDefaultEnginePort, ""));
}

// The client the supervisor re-points at every engine start.
inline aria2::RpcClient& engine_client(App& app) {
  return app.state<tasks::TaskServiceState>()->rpc;
}

}  // namespace kestrune::testing
