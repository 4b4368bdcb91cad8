#pragma once
// The window shell as start-up drives it: build it (single instance, main
// window, setup hook), then hand it the main thread. The GTK implementation
// lives in shell/gtk/ and is linked only into the program and the desktop tests.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/events.h"
#include "shell/shell.h"

namespace kestrune {

class WindowShell : public Shell {
 public:
  struct Built {
    // False when another instance runs: the arguments went to it and this
    // process should end with `exit_status`.
    bool primary = true;
    int exit_status = 0;
  };

  // Registers the single instance; in the primary instance creates window
  // "main" and then runs `setup` on the main thread.
  virtual Result<Built> build(ShellHandlers handlers, std::function<void()> setup) = 0;
  // Runs the event loop until the program exits; returns the exit code.
  virtual int run() = 0;
};

// `argv` is the whole command line, program name first.
[[nodiscard]] std::unique_ptr<WindowShell> make_window_shell(ShellPaths paths,
                                                             std::vector<std::string> argv);

}  // namespace kestrune
