#pragma once

namespace kestrune {

// The program's entry: never returns; the process ends from inside the event loop.
[[noreturn]] void run(int argc, char** argv);

}  // namespace kestrune
