#pragma once
// aria2.inspectTorrent: what a .torrent holds, read without adding it.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "aria2/model/torrent_inspection.h"

namespace vantoro {

// Torrents are sent Base64-encoded inside one JSON-RPC request; the decoded
// metainfo must stay below this.
inline constexpr std::size_t kMaxTorrentBytes = 8 * 1024 * 1024;

// The record of the program's engine data model: name, mode ("single" or
// "multi"), the hex info hashes (v1: SHA-1, "" for a v2-only torrent; v2:
// SHA-256, "" unless meta version 2), total length, and the files numbered
// from 1 as aria2c numbers them for select-file, with paths relative to the
// download directory.
using TorrentInspection = kestrune::aria2::Aria2TorrentInspection;
using TorrentInspectionFile = kestrune::aria2::Aria2TorrentInspectionFile;

struct InspectionError {
  std::string kind;  // "invalidBase64", "invalidTorrent" or "torrentTooLarge"
  std::string message;
};

[[nodiscard]] std::expected<std::string, std::string> decode_base64(std::string_view text);

[[nodiscard]] std::expected<TorrentInspection, InspectionError> inspect_torrent(
    std::string_view metainfo);
[[nodiscard]] std::expected<TorrentInspection, InspectionError> inspect_torrent_base64(
    std::string_view base64);

// Compact JSON in the record's declaration order.
[[nodiscard]] std::string torrent_inspection_json(const TorrentInspection& inspection);

}  // namespace vantoro
