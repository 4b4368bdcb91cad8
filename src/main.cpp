#include "lib.h"

int main(int argc, char** argv) { kestrune::run(argc, argv); }
