#pragma once
// The blocking building blocks with which the supervisor starts and stops the
// engine process `vantoro`: preparation and spawn, kill, the two waits of a
// restart, and the completed results to clear at exit. Everything here blocks
// and runs on the run time's blocking pool (or inside a blocking task).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "engine/process.h"
#include "services/config/files.h"
#include "services/config/preferences.h"

namespace kestrune {
class App;
}

namespace kestrune::aria2 {
struct Aria2Task;
}

namespace kestrune::engine {

namespace fs = std::filesystem;

inline constexpr std::string_view kEngineProgramName = "vantoro";
// When set (and not empty), the engine program to start instead of the one
// shipped beside the executable.
inline constexpr std::string_view kEnginePathEnv = "KESTRUNE_ENGINE_PATH";
inline constexpr std::string_view kEngineSessionFile = "download.session";
inline constexpr std::string_view kEngineLogFile = "vantoro.log";

// The proxy variables the engine starts with, each set to the empty string, so
// it takes its proxies only from aria2.conf.
inline constexpr std::string_view kEngineProxyVariables[] = {
    "http_proxy", "https_proxy", "all_proxy", "no_proxy",
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};

inline constexpr auto kEngineExitPoll = std::chrono::milliseconds(25);
inline constexpr auto kEnginePortReleaseWait = std::chrono::milliseconds(2600);
inline constexpr auto kEnginePortReleasePoll = std::chrono::milliseconds(100);

// Path as text, each invalid UTF-8 sequence replaced by U+FFFD.
using config::path_to_string_lossy;

// The engine program: $KESTRUNE_ENGINE_PATH, or vantoro beside the executable.
[[nodiscard]] fs::path engine_program_path();

// What a preparation ended with.
struct EngineLaunch {
  // Nothing was spawned because the supervisor no longer wants the engine running.
  bool cancelled = false;
  // Otherwise an engine process is held (just spawned, or already there); it
  // serves its RPC with these settings, the ones written into aria2.conf.
  config::RpcSettings rpc;
};

// Everything before the engine process exists, and the spawn, under the
// engine's launch lock.
[[nodiscard]] Result<EngineLaunch> prepare_and_spawn_engine(App& app);

// The one argument: "--conf-path=" and the configuration path.
[[nodiscard]] std::vector<std::string> engine_launch_args(const fs::path& conf_path);

// Starts the engine program with piped standard streams and the proxy
// variables emptied. Error: "Failed to spawn Vantoro: {}".
[[nodiscard]] std::expected<SpawnedProcess, std::string> spawn_engine_process(
    Runtime& runtime, const std::vector<std::string>& args);

struct EngineLogSettings {
  std::string path;   // vantoro.log in the application log directory
  std::string level;  // error, warn, info, debug or trace
};
// Error: "Failed to get app log dir: {}".
[[nodiscard]] std::expected<EngineLogSettings, std::string> engine_log_path(App& app);

// Ends the engine process: SIGKILL when `force`, else SIGTERM, both through the
// held child. Raises the process generation first. A child that could not be
// signalled stays in the slot, so it is not forgotten while it may still run.
[[nodiscard]] std::expected<void, std::string> kill_engine_process(App& app, bool force);

// True once no engine process is held and every process a stop asked to
// terminate has ended; false when `timeout` passed first.
[[nodiscard]] bool wait_engine_process_exit(App& app, std::chrono::steady_clock::duration timeout);

// SIGKILL for every engine process that was asked to terminate and still runs
// (one that ignores or outlasts SIGTERM). Returns how many were killed.
std::size_t kill_lingering_engine_processes(App& app);

// Waits (at most `limit`) until the engine's RPC, BitTorrent and ED2K ports can
// be bound again; only logs when they cannot.
void wait_engine_ports_released(App& app,
                                std::chrono::steady_clock::duration limit = kEnginePortReleaseWait);

// The gids of the tasks whose status is exactly "complete", in list order.
[[nodiscard]] std::vector<std::string> collect_completed_results(
    const std::vector<aria2::Aria2Task>& tasks);

}  // namespace kestrune::engine
