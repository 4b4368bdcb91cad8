#pragma once
// The torrents the engine keeps of its BitTorrent downloads, and the edits a
// torrent takes when its trackers or web seeds are replaced.
//
// aria2c writes the torrent of an upload into the download's own folder,
// named by the SHA-1 of the file ("<40 hex digits>.torrent"), and names that
// copy in its session. The adapter keeps the copy in its private state
// directory under the same name instead and points the session there, so the
// user's download folder holds only what the user downloads. The order keeps
// a crash harmless: the copy is in place (written whole, synced) before a
// session names it, and the folder's file goes only once such a session is.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantoro {

// A kept torrent larger than this is not read.
inline constexpr std::uintmax_t kMaxKeptTorrentBytes = 64 * 1024 * 1024;

// A kept torrent's bytes; none when it is missing, unreadable or too large.
[[nodiscard]] std::optional<std::string> read_kept_torrent(const std::filesystem::path& path);

// Announce URLs by tier, first tier first.
using TrackerTiers = std::vector<std::vector<std::string>>;

// The torrent with exactly these trackers ("announce" the first one,
// "announce-list" the tiers; both gone for none) or web seeds ("url-list",
// BEP 19). The info dictionary is kept byte for byte, so the info hash stays.
[[nodiscard]] std::expected<std::string, std::string> torrent_with_trackers(
    std::string_view metainfo, const TrackerTiers& tiers);
[[nodiscard]] std::expected<std::string, std::string> torrent_with_web_seeds(
    std::string_view metainfo, const std::vector<std::string>& web_seeds);
// The web seeds a torrent names (a "url-list" text or list); none when malformed.
[[nodiscard]] std::vector<std::string> torrent_web_seeds(std::string_view metainfo);

// "<40 hex digits>.torrent", the name aria2c gives the torrents it keeps.
[[nodiscard]] bool is_kept_torrent_name(std::string_view file_name);

// Writes `bytes` to `target` through a 0600 temporary file beside it, synced
// and renamed into place, then syncs the directory.
[[nodiscard]] std::expected<void, std::string> write_private_file(
    const std::filesystem::path& target, std::string_view bytes);

class TorrentStore {
 public:
  // `dir` is created (0700) when a torrent is first kept.
  explicit TorrentStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] bool enabled() const { return !dir_.empty(); }

  // The kept torrent whose v1 info hash is `info_hash`: the store's copy,
  // else one aria2c has just written into `download_dir`; "" when none.
  [[nodiscard]] std::string find(std::string_view info_hash,
                                 const std::filesystem::path& download_dir) const;

  // Keeps `metainfo` in the store under `name` (a kept torrent's name), or
  // the SHA-1 of its bytes; its path.
  [[nodiscard]] std::expected<std::string, std::string> keep(std::string_view metainfo,
                                                             const std::string& name = {}) const;

  struct Adoption {
    std::string text;                              // the session, pointing at the store
    std::vector<std::filesystem::path> originals;  // to remove once `text` is in place
  };
  // Copies every kept torrent a session text names in a download folder into
  // the store and points its line at the copy. A line whose torrent is in
  // neither place stays as it is.
  [[nodiscard]] std::expected<Adoption, std::string> adopt(std::string_view session_text) const;

  // Removes the folder copies that are byte for byte the store's; a file of
  // that name that differs is the user's and stays.
  void remove_originals(const std::vector<std::filesystem::path>& originals) const;

  // The kept torrents now, by the info hash each holds.
  struct Kept {
    std::filesystem::path path;
    std::string info_hash;  // lower-case hex; "" when the file is not a torrent
  };
  [[nodiscard]] std::vector<Kept> list() const;
  // Removes those of `kept` (listed before `info_hashes` were read) that no
  // download of the engine holds and `session_text` does not name; how many.
  std::size_t forget_unused(const std::vector<Kept>& kept, const std::set<std::string>& info_hashes,
                            std::string_view session_text) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace vantoro
