#pragma once
// The engine configuration file aria2.conf, rebuilt from scratch before every
// engine start from three sources (a later one wins for the same name):
//   1. the built-in defaults carried in the program;
//   2. the user's engine options (system.json), filtered through the option
//      catalogue aria2Options.json and validated;
//   3. the runtime options the program computes for this start (RPC switches,
//      RPC port and secret, session, state and log paths, ED2K bootstrap lists,
//      the peer block list, our own pid).
// The file is replaced atomically, 0600 in a 0700 directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "aria2/option_catalog.h"
#include "services/config/preferences.h"

namespace kestrune {
class App;
class Shell;
}  // namespace kestrune

namespace kestrune::engine {

namespace fs = std::filesystem;

// Option name to value, in ascending byte order of the names.
using EngineOptionMap = std::map<std::string, std::string>;

// Nothing when the option may go into the file; else the reason. Names are
// ASCII letters, digits and "-"; values hold no line break. The messages never
// contain the value (it may be a secret).
[[nodiscard]] std::optional<std::string> validate_engine_option(std::string_view name,
                                                                std::string_view value);

// The option catalogue, shared with the configuration readers.
using aria2::engine_option_catalog_json;
using aria2::engine_option_text;
using aria2::is_engine_option;
using aria2::is_non_hot_reloadable;

// The built-in defaults, parsed once.
[[nodiscard]] const EngineOptionMap& builtin_engine_defaults();

// What the start preparation hands to the writer (paths as lossy UTF-8).
struct EngineRuntimePaths {
  std::string session_file;                      // download.session in the app data dir
  std::string state_dir;                         // engine/state in the app data dir
  std::string log_file;                          // vantoro.log in the app log dir
  std::string log_level;                         // error, warn, info, debug or trace
  std::string ed2k_server_list;                  // installed server.met
  std::string ed2k_node_list;                    // installed nodes.dat
  std::optional<std::string> bt_peer_blocklist;  // only when the block list is on
};

// Builds the final option map. `user_options` is the JSON built from all
// system.json entries (proxy options already normalised). `rpc` is what the
// program's own RPC client uses; its port and secret override any user value
// so the two can never diverge. An empty secret is refused: the engine RPC
// never runs without one.
[[nodiscard]] std::expected<EngineOptionMap, std::string> build_engine_option_map(
    const nlohmann::json& user_options, const EngineRuntimePaths& paths,
    const config::RpcSettings& rpc, std::uint32_t own_pid);

// The file text: two header lines, then "name=value" per option in byte order.
[[nodiscard]] std::string render_engine_conf(const EngineOptionMap& options);

// <app local data dir>/engine/aria2.conf.
[[nodiscard]] std::expected<fs::path, std::string> engine_conf_path(Shell& shell);

// Writes `text` to `path` atomically (directory created and set 0700, file 0600).
[[nodiscard]] std::expected<void, std::string> write_engine_conf_file(const fs::path& path,
                                                                      std::string_view text);

// What the writer wrote: the file, and the RPC port and secret in it (the
// client is pointed at these, so it never reads them a second time).
struct EngineConfFile {
  fs::path path;
  config::RpcSettings rpc;
};

// The whole writer: reads the RPC settings from config.json (read_rpc_settings),
// builds, renders and writes aria2.conf. Blocking; the start preparation calls
// it on the blocking pool, under the engine's child-process lock, after making
// sure config.json holds an RPC secret.
[[nodiscard]] std::expected<EngineConfFile, std::string> write_engine_conf(
    App& app, const nlohmann::json& user_options, const EngineRuntimePaths& paths);

}  // namespace kestrune::engine
