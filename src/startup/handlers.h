#pragma once
// The handlers start-up registers with the window shell: the dispatcher (with
// the shell's facility commands among the rest), the window-event handler, the
// second-launch callback and the run-event handler.

#include <memory>

#include "app/app.h"
#include "commands/dispatcher.h"
#include "shell/events.h"
#include "startup/exit.h"

namespace kestrune {

[[nodiscard]] ShellHandlers make_shell_handlers(App& app,
                                                std::shared_ptr<const commands::CommandTable> table,
                                                std::shared_ptr<const ExitSteps> steps);

}  // namespace kestrune
