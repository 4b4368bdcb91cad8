#include "startup/run.h"

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/log.h"
#include "app/log_policy.h"
#include "app/logging.h"
#include "app/private_files.h"
#include "app/runtime.h"
#include "services/config/config_json.h"
#include "shell/host.h"
#include "startup/gpu_guard.h"
#include "startup/handlers.h"

namespace kestrune {

namespace {

// A desktop program's run time: its handlers only wait on sockets, timers and
// the engine, so two threads carry them; one per core (up to eight) sat idle.
// The blocking pool keeps room for a slow download or two beside SQLite.
constexpr unsigned kRuntimeWorkerThreads = 2;
constexpr unsigned kRuntimeBlockingThreads = 3;

// Everything is flushed; the threads of the run time and of the web engine are
// not joined, so a stuck one cannot keep the process alive.
[[noreturn]] void end_process(int code) {
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace

void tune_process_allocator() {
  (void)::mallopt(M_MXFAST, 0);
}

void run(int argc, char** argv) {
  tune_process_allocator();
  // 1-4. Before any other thread exists: the only changes to our own environment.
  gpu_guard::apply_rendering_guard(gpu_guard::process_guard_environment());

  // 5-6. Logging, with the level cell shared by the filter and the managed state.
  const log_policy::LogLevelControl level(log_policy::startup_log_level(
      config::read_config_json_directly(config::process_config_source())));
  auto paths = ShellPaths::from_environment(process_env());
  if (!paths)
    logging::fatal_error("building the window-shell application failed: " + paths.error().text());
  // Everything below the data directory is the user's own (history, logs, settings).
  (void)make_private_dir(paths->app_data_dir);
  if (auto installed = logging::install_app_logger({.log_dir = paths->app_log_dir}, level);
      !installed) {
    logging::fatal_error("building the window-shell application failed: " +
                         format_app_error(installed.error()));
  }

  // 7. The shell's facilities, the first states and the handlers.
  std::vector<std::string> args(argv, argv + argc);
  auto shell = make_window_shell(*paths, args);
  Runtime runtime(kRuntimeWorkerThreads, kRuntimeBlockingThreads);
  App app(*shell, runtime);
  const ProgramWiring wiring = wire_program(app, level);

  // 8-9. The embedded assets need no separate context build. Building registers
  // the single instance; a later launch hands its arguments over and ends here.
  auto built = build_program_shell(*shell, app, wiring);
  if (!built) {
    logging::fatal_error("building the window-shell application failed: " +
                         format_app_error(built.error()));
  }
  if (!built->primary) end_process(built->exit_status);

  // 10. The event loop owns the main thread until the exit sequence has run.
  end_process(shell->run());
}

}  // namespace kestrune
