#pragma once
// What the window shell reports to the program's handlers, and the handlers it
// calls. The GTK shell and the headless harness deliver the same events.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/invoke.h"

namespace kestrune {

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Other };
  std::string label;
  Kind kind = Kind::Other;
};

struct RunEvent {
  enum class Kind {
    // The shell wants to end: `code` is set for an explicit exit, empty when the last window went
    // away.
    ExitRequested,
    // The event loop is ending; the exit sequence runs now.
    Exit,
    Other,
  };
  Kind kind = Kind::Other;
  std::optional<int> code;
};

// The handlers start-up registers with the window shell.
struct ShellHandlers {
  // The IPC command dispatcher: false for a name it does not know.
  std::function<bool(Invoke)> invoke;
  // Returns true to prevent a requested close.
  std::function<bool(const WindowEvent&)> window_event;
  // A later launch's arguments (program name first) and working directory.
  std::function<void(std::vector<std::string>, std::string)> second_instance;
  // Returns true to refuse an exit request.
  std::function<bool(const RunEvent&)> run_event;
};

}  // namespace kestrune
