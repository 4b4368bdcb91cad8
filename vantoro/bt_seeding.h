#pragma once
// aria2c leaves a finished BitTorrent download out of its session even while
// it still seeds (its ratio or time not reached), so after a restart it would
// seed no more. The adapter adds such downloads to each session aria2c saves:
// the torrent aria2c kept of the upload, under the same gid and options, with
// check-integrity, so the next aria2c verifies the files and seeds on.

#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantoro {

struct SeedingEntry {
  std::string gid;
  std::string torrent_path;
  std::vector<std::pair<std::string, std::string>> options;
};

// The entry for one record of aria2.tellActive (gid, bittorrent, seeder,
// infoHash, dir) and that download's aria2.getOption; nothing when it does
// not seed or no torrent file of it was kept. Kept torrents are named by the
// upload's SHA-1, so the engine's torrent store (`store_dir`) and the
// download's directory are searched for it unless `known_torrent` (found
// before) still names it.
[[nodiscard]] std::optional<SeedingEntry> seeding_entry(
    const nlohmann::json& task, const nlohmann::json& options,
    const std::string& known_torrent = {}, const std::filesystem::path& store_dir = {});

// Appends the entries whose gid the session file does not hold yet and takes
// out the downloads of `dropped` (added earlier, seeding no more), through a
// 0600 temporary file renamed into place; true when it wrote.
[[nodiscard]] std::expected<bool, std::string> add_seeding_entries(
    const std::filesystem::path& session, const std::vector<SeedingEntry>& entries,
    const std::vector<std::string>& dropped = {});

}  // namespace vantoro
