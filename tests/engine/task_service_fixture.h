#pragma once
// Registers the engine client the supervisor's calls go through.

#include "app/app.h"
#include "aria2/rpc.h"
#include "engine/task_calls.h"

namespace kestrune::testing {

inline void install_task_service(App& app) {
  app.emplace<engine::calls::EngineClientState>(
      engine::calls::EngineClientState{aria2::rpc_client_new(29100, "")});
}

}  // namespace kestrune::testing

namespace kestrune::testing {

// The client the supervisor re-points at every engine start.
inline aria2::RpcClient& engine_client(App& app) {
  return *app.state<engine::calls::EngineClientState>()->client;
}

}  // namespace kestrune::testing
