#include "startup/handlers.h"

#include "startup/window.h"

namespace kestrune {

ShellHandlers make_shell_handlers(App& app, std::shared_ptr<const commands::CommandTable> table,
                                  std::shared_ptr<const ExitSteps> steps) {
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

}  // namespace kestrune
