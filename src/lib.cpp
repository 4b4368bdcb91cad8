/*
 * Prints a notice to stderr and ends the process with status 1.
 */
#include "lib.h"

#include <cstdio>
#include <cstdlib>

namespace kestrune {

void run(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("Kestrune: the window shell is not built yet\n", stderr);
  std::exit(1);
}

}  // namespace kestrune
