/*
 * Enters the application with the process arguments passed through unchanged.
 */
#include "startup/run.h"

int main(int argc, char** argv) {
  kestrune::run(argc, argv);
}
