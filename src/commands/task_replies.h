#pragma once
// Pieces shared by the task command bodies (task_ops.cpp, task_extras.cpp): the
// task service named by a command's "state" argument, and an engine reply that
// is a text (a GID, "OK") as the command's JSON result.

#include <nlohmann/json.hpp>
#include <string>

#include "app/error.h"
#include "commands/dispatcher.h"
#include "services/tasks/task_service.h"

namespace kestrune::commands {

inline tasks::TaskServiceState& task_state(App& app, const Args& args) {
  return require_state<tasks::TaskServiceState>(app, args, "state");
}

inline Result<nlohmann::json> text_reply(Result<std::string> reply) {
  if (!reply) return fail(reply.error());
  return nlohmann::json(std::move(*reply));
}

}  // namespace kestrune::commands
