#pragma once
// Settings under which the real engine (vantoro over aria2c) may run in a test
// next to other tests: free ports instead of the defaults, downloads into a
// temporary directory, and nothing that leaves the machine (no DHT, no local
// peer discovery, no port mapping, no peer block-list download). Written as
// files into an application data directory before the program opens them.
//
//   testing::write_engine_sandbox(data_dir, tmp / "downloads");
//   ... the program starts the engine ...
//   auto pids = testing::engine_processes_under(program_pid);   // vantoro, aria2c
//   ... the program exits ...
//   EXPECT_TRUE(testing::wait_processes_gone(pids, 5s));

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "support/free_port.h"

namespace kestrune::testing {

// Writes config.json ({"preferences": ...} with free engine ports, plus
// `extra_preferences`) and system.json (download directory and the engine
// options that keep aria2c on this machine) into `data_dir`.
void write_engine_sandbox(const std::filesystem::path& data_dir,
                          const std::filesystem::path& downloads,
                          const nlohmann::json& extra_preferences = nlohmann::json::object());

// The engine processes (vantoro and aria2c) among the descendants of `root`.
[[nodiscard]] std::vector<pid_t> engine_processes_under(pid_t root);

// Polls until every pid has ended (a zombie counts as ended) or `timeout` passes.
[[nodiscard]] bool wait_processes_gone(const std::vector<pid_t>& pids,
                                       std::chrono::milliseconds timeout);

}  // namespace kestrune::testing
