#pragma once
// Registers the engine client and the task service around it, as the setup
// hook does (port 29100, no secret, until the first engine start).

#include "app/app.h"
#include "aria2/rpc.h"
#include "services/tasks/task_service.h"

namespace kestrune::testing {

inline void install_task_service(App& app) {
  auto client = std::make_shared<aria2::RpcClient>(tasks::kDefaultEnginePort, "");
  app.manage(client);
  app.manage<tasks::TaskServiceState>(tasks::new_task_service_state(client));
}

// The client the supervisor re-points at every engine start.
inline aria2::RpcClient& engine_client(App& app) {
  return *app.state<aria2::RpcClient>();
}

}  // namespace kestrune::testing
