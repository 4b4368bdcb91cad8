#pragma once
// The engine's option catalogue: the options a user may set in system.json,
// those that take effect only when the engine starts, and how a user's value
// becomes engine text. The catalogue is carried in the program and shipped as
// data/aria2Options.json too (a test keeps the two identical).

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::aria2 {

[[nodiscard]] bool is_engine_option(std::string_view name);
[[nodiscard]] bool is_non_hot_reloadable(std::string_view name);
// The catalogue document as carried in the program.
[[nodiscard]] std::string_view engine_option_catalog_json();

// A user option value as engine text: a string unchanged, an integer in
// decimal, another number in its shortest round-trip form with "." or an
// exponent (2.0, 0.5, 1e20), a boolean as true/false. Nothing for null,
// arrays and objects.
[[nodiscard]] std::optional<std::string> engine_option_text(const nlohmann::json& value);

// The user's options that may reach the engine, as engine text: catalogue
// options that are not reserved, with a text value (empty only for the
// clearable names), no seed-time and a seed-ratio of "0" while keep-sharing is
// on, and no SOCKS all-proxy (warned). The configuration file and the live
// sync of a running engine both take the user's options through this one
// filter, so a value the file leaves out is never sent to the engine either.
[[nodiscard]] std::map<std::string, std::string> filter_user_engine_options(
    const nlohmann::json& user_options);

// A switch among the user's options: JSON true or the text "true".
[[nodiscard]] bool user_option_switch_on(const nlohmann::json& options, const char* key);

// --- options an RPC call may not carry ---------------------------------------
// The engine options an RPC call may not set. Some aria2 options name a file
// the engine writes or reads (the session, the log, cookies, certificates),
// run a program (the on-* hooks) or change the RPC server itself; given over
// RPC, they let whoever holds the secret (or drives the page) write any file
// of the user's or run any command. Only the configuration file the engine is
// started with sets them. The program never sends them, and the engine's
// public RPC refuses them in addUri, addTorrent, addMetalink, changeOption and
// changeGlobalOption (system.multicall included); both sides apply this rule.

// Why an option is set by the configuration file alone.
enum class ConfOnlyReason {
  RunsProgram,    // the on-* hooks
  NamesFile,      // a path the engine writes or reads
  RpcServer,      // rpc-*: the RPC server's port, secret, certificate, ...
  EngineProcess,  // how the engine process itself runs
};

// The reason when `name` is a configuration-file-only option; nothing otherwise.
[[nodiscard]] std::optional<ConfOnlyReason> conf_only_option(std::string_view name);

// The refusal text for one option of an RPC call: a configuration-file-only
// name, a NUL byte in the name or the value, or an `out` (or index-out path)
// that leaves the download directory. Nothing when the option may be sent.
[[nodiscard]] std::optional<std::string> refuse_rpc_option(std::string_view name,
                                                           const nlohmann::json& value);

// The first refusal among the members of an option object (a value that is
// not an object is left to the engine to judge).
[[nodiscard]] std::optional<std::string> refuse_rpc_options(const nlohmann::json& options);

}  // namespace kestrune::aria2
