/*
 * Runs the adapter and returns its result as exit status.
 */
#include "adapter.h"

int main(int argc, char** argv) {
  return vantoro::run_adapter(argc, argv);
}
