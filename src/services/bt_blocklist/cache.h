#pragma once
// The peer block-list cache file bt/peer-blocklist.txt in the application data
// directory: where it lives, how it is read and counted, its atomic
// replacement, the shipped snapshot installed when there is no usable cache,
// and the two entry points of the engine start and the factory reset. The
// file is the only state; nothing is kept in memory.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"

namespace kestrune {
class App;
}

namespace kestrune::bt_blocklist {

namespace fs = std::filesystem;

// The built-in default of btPeerBlocklistUrl: no address. The shipped snapshot
// applies until the user names a list to follow; nothing is fetched before.
inline constexpr std::string_view kDefaultBtPeerBlocklistUrl = "";
// The shipped snapshot inside the resource directory.
inline constexpr std::string_view kShippedBlocklistResource = "bt-peer-blocklist.txt";

struct BtPeerBlocklistStatus {
  std::uint64_t rule_count = 0;
  std::uint64_t file_size = 0;
  std::uint64_t modified = 0;  // Unix milliseconds; 0 when unknown
  std::string source;
  bool bundled = false;
  // Whether the running engine blocks the peers of the list: nothing while
  // no engine has been told; false with the engine's words when it cannot.
  std::optional<bool> engine_applies;
  std::string engine_note;

  friend bool operator==(const BtPeerBlocklistStatus&, const BtPeerBlocklistStatus&) = default;
};

// {"ruleCount", "fileSize", "modified", "source", "bundled", "engineApplies"
// (true, false or null when not known yet), "engineNote" (text or null)}.
[[nodiscard]] nlohmann::json to_json(const BtPeerBlocklistStatus& status);

// <app data dir>/bt/peer-blocklist.txt; creates nothing.
[[nodiscard]] Result<fs::path> bt_peer_blocklist_cache_path(App& app);

// Counts the rule lines (never parses them); fails when there is none.
[[nodiscard]] Result<BtPeerBlocklistStatus> read_bt_peer_blocklist_cache(const fs::path& path);

// Atomic replacement; creates the directory. The old file survives any failure.
[[nodiscard]] Result<void> write_bt_peer_blocklist_cache(const fs::path& path,
                                                         std::string_view text);

// Keeps a usable cache as it is; otherwise writes the shipped snapshot,
// normalised with `source` and the label "bundled". Returns the cache path.
[[nodiscard]] Result<fs::path> install_shipped_bt_peer_blocklist(App& app, std::string_view source);

// What the engine start writes as bt-peer-blocklist: the cache path (installed
// first when needed), or nothing when the preferences switch the list off.
// Never downloads.
[[nodiscard]] Result<std::optional<std::string>> engine_bt_peer_blocklist_path(App& app);

// Deletes the cache file when there is one; the directory stays.
[[nodiscard]] Result<void> remove_bt_peer_blocklist_cache(App& app);

}  // namespace kestrune::bt_blocklist
