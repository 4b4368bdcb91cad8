/*
 * Ties the program's parts to the window shell in two calls: wire_program fills the App and
 * returns the command table and exit steps, then build_program_shell wraps these in callbacks and
 * builds the shell with them. wire_program has to come first, as its result is what the callbacks
 * work on.
 */
#include "startup/handlers.h"

#include "services/config/store.h"
#include "shell/deep_link_facility.h"
#include "startup/setup.h"
#include "startup/window.h"

namespace kestrune {

ShellHandlers make_shell_handlers(App& app, std::shared_ptr<const commands::CommandTable> table,
                                  std::shared_ptr<const ExitSteps> steps) {
  // The callbacks share ownership of the table and the steps but hold app by reference, so the App
  // must outlive their last use.
  ShellHandlers h;
  h.invoke = [&app, table](Invoke invoke) {
    return commands::invoke_dispatcher(app, *table, std::move(invoke));
  };
  h.window_event = [&app](const WindowEvent& e) { return handle_main_window_event(app, e); };
  h.second_instance = [&app](std::vector<std::string> args, std::string cwd) {
    handle_second_instance(app, args, cwd);
  };
  h.run_event = [&app, steps](const RunEvent& e) { return handle_run_event(app, e, *steps); };
  return h;
}

ProgramWiring wire_program(App& app, log_policy::LogLevelControl log_level) {
  register_startup_states(app, log_level);
  config::install_config_stores(app);
  app.emplace<DeepLinkFacility>();
  ProgramWiring wiring;
  wiring.table = std::make_shared<commands::CommandTable>();
  commands::register_all_commands(*wiring.table);
  wiring.steps = std::make_shared<const ExitSteps>(ExitSteps::program_defaults());
  return wiring;
}

Result<WindowShell::Built> build_program_shell(WindowShell& shell, App& app,
                                               const ProgramWiring& wiring) {
  return shell.build(make_shell_handlers(app, wiring.table, wiring.steps),
                     [&app] { app_setup(app); });
}

}  // namespace kestrune
