#pragma once
// aria2.inspectTorrent: what a .torrent holds, read without adding it.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vantoro {

// Torrents are sent Base64-encoded inside one JSON-RPC request; the decoded
// metainfo must stay below this.
inline constexpr std::size_t kMaxTorrentBytes = 8 * 1024 * 1024;

struct TorrentInspectionFile {
  std::string index;  // from "1", as aria2 numbers files for select-file
  std::string path;   // relative: "name" for a single file, "name/dir/file" otherwise
  std::string length;
};

struct TorrentInspection {
  std::string name;
  std::string mode;          // "single" or "multi"
  std::string info_hash_v1;  // hex SHA-1 of the info dictionary; "" for a v2-only torrent
  std::string info_hash_v2;  // hex SHA-256 of the info dictionary; "" unless meta version 2
  std::string total_length;
  std::vector<TorrentInspectionFile> files;
};

struct InspectionError {
  std::string kind;  // "invalidBase64", "invalidTorrent" or "torrentTooLarge"
  std::string message;
};

[[nodiscard]] std::expected<std::string, std::string> decode_base64(std::string_view text);

[[nodiscard]] std::expected<TorrentInspection, InspectionError> inspect_torrent(
    std::string_view metainfo);
[[nodiscard]] std::expected<TorrentInspection, InspectionError> inspect_torrent_base64(
    std::string_view base64);

// Compact JSON, members in the order name, mode, infoHashV1, infoHashV2,
// totalLength, files (index, path, length).
[[nodiscard]] std::string torrent_inspection_json(const TorrentInspection& inspection);

}  // namespace vantoro
