#pragma once
// The vantoro program: `vantoro --conf-path=FILE`.
//
// Exit status: 0 after a requested stop (aria2.shutdown, SIGTERM, SIGINT,
// SIGHUP, or the end of the conf's stop-with-process), aria2c's own status
// when it refuses its configuration, 1 for every other failure.

namespace vantoro {

[[nodiscard]] int run_adapter(int argc, char** argv);

}  // namespace vantoro
