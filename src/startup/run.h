#pragma once

namespace kestrune {

// The program's entry: settles the rendering environment, starts logging,
// registers the first managed states, builds the window shell (single
// instance, main window, setup hook) and hands it the main thread. Never
// returns; the process ends from inside the event loop's exit.
[[noreturn]] void run(int argc, char** argv);

// The C allocator set as the program wants it (run() does this first; the
// benchmarks do it too, so their figures are the program's): no "fast bins".
// A whole task list read decodes and later frees tens of thousands of small
// strings; kept in fast bins, every larger allocation after them walked and
// merged them all first, an eighth of the list command's own time.
void tune_process_allocator();

}  // namespace kestrune
