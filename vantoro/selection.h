#pragma once
// BitTorrent file selection state, which aria2c does not report.
//
// A magnet added with pause-metadata stops, once its metadata has arrived, as
// a paused BitTorrent task that follows the metadata task: that task is
// waiting for the user's choice of files ("awaiting") until a select-file
// option is set on it through the adapter. The choice is remembered by the
// gid of the metadata task too, because aria2c's session restores the download
// under that gid and, after a restart, creates a new follower for it.

#include <cstddef>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vantoro {

class SelectionMemory {
 public:
  // `file` empty: nothing is stored across restarts.
  explicit SelectionMemory(std::filesystem::path file);

  // Loads what an earlier run stored; a missing or unreadable file is empty.
  void load();

  [[nodiscard]] bool contains(std::string_view gid) const;
  // Remembers the gids (empty ones are skipped) and writes the file.
  void remember(const std::vector<std::string>& gids);

  // "awaiting" or "none" for a task record of aria2c (with status,
  // following and bittorrent).
  [[nodiscard]] std::string state_of(const nlohmann::json& task) const;

 private:
  static constexpr std::size_t kMaxEntries = 4096;
  void save() const;

  std::filesystem::path file_;
  std::vector<std::string> gids_;  // oldest first
};

}  // namespace vantoro
