#pragma once
// IPC commands of the state database: database_initialize, database_reset,
// database_schema_version.

#include <functional>

#include "app/error.h"
#include "app/runtime.h"

namespace kestrune {
class App;
}

namespace kestrune::commands {

class CommandTable;

// How database_reset stops the engine before it deletes history.db. The
// engine supervisor registers it as managed state, running engine_request_stop
// with the cause appRelaunch and the immediate flag cleared, and reporting
// only success or the stop's error.
struct DatabaseResetEngineStop {
  std::function<awaitable<Result<void>>(App&)> request_stop;
};

void register_database_commands(CommandTable& table);

}  // namespace kestrune::commands
