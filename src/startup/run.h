#pragma once

namespace kestrune {

// The program's entry: settles the rendering environment, starts logging,
// registers the first managed states, builds the window shell (single
// instance, main window, setup hook) and hands it the main thread. Never
// returns; the process ends from inside the event loop's exit.
[[noreturn]] void run(int argc, char** argv);

}  // namespace kestrune
