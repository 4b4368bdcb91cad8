#pragma once
// The headless harness behind `kestrune-ipc`: the program's real setup with the
// recording shell in place of GTK, driven by JSON lines.
//
//   in:  {"id":N,"cmd":"name","args":{...}}          one per line
//   out: {"id":N,"ok":result} | {"id":N,"err":error}  one per reply
//        {"event":"name","payload":...}              one per emitted event
//
// At the end of the input it waits for the replies still outstanding, runs the
// exit sequence (the engine is stopped) and returns the exit status.

#include <iosfwd>
#include <string>
#include <vector>

#include "app/paths.h"

namespace kestrune::testing {

// `args` are the process arguments the setup sees (without the program name).
int run_ipc_harness(std::istream& in, std::ostream& out, const EnvLookup& env,
                    std::vector<std::string> args = {});

}  // namespace kestrune::testing
