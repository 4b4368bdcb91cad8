// kestrune-ipc: the program's setup and commands over JSON lines (see ipc_harness.h).

#include <iostream>

#include "support/ipc_harness.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  return kestrune::testing::run_ipc_harness(std::cin, std::cout, kestrune::process_env(),
                                            std::move(args));
}
