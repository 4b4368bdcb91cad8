#pragma once
// The handlers start-up registers with the window shell: the dispatcher (with
// the shell's facility commands among the rest), the window-event handler, the
// second-launch callback and the run-event handler; and the wiring a start does
// before it builds the shell, which the tests and benchmarks that run the real
// program repeat through the same two calls.

#include <memory>

#include "app/app.h"
#include "app/log_policy.h"
#include "commands/dispatcher.h"
#include "shell/events.h"
#include "shell/host.h"
#include "startup/exit.h"

namespace kestrune {

[[nodiscard]] ShellHandlers make_shell_handlers(App& app,
                                                std::shared_ptr<const commands::CommandTable> table,
                                                std::shared_ptr<const ExitSteps> steps);

// What exists before the window shell is built: the first states, the
// configuration stores, the deep-link facility, the command table and the exit
// steps. A test may add its own commands to `table` before building.
struct ProgramWiring {
  std::shared_ptr<commands::CommandTable> table;
  std::shared_ptr<const ExitSteps> steps;
};
[[nodiscard]] ProgramWiring wire_program(App& app, log_policy::LogLevelControl log_level);

// Builds the shell with the program's handlers and its setup hook: registers
// the single instance and, in the primary instance, makes the main window.
[[nodiscard]] Result<WindowShell::Built> build_program_shell(WindowShell& shell, App& app,
                                                             const ProgramWiring& wiring);

}  // namespace kestrune
