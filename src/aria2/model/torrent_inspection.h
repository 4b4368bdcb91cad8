/*
 * Models the contents of a torrent as a name, two info hashes, sizes and a file list, with
 * functions to read it from JSON text and write it back.
 */
#pragma once
// What a torrent holds, as `aria2.inspectTorrent` reports it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_io/reader.h"
#include "record_io/writer.h"

namespace kestrune::aria2 {

struct Aria2TorrentInspectionFile {
  std::string index;
  std::string path;
  // Text, so convert it before comparing: as strings, "9" sorts after "10".
  std::string length;
};

struct Aria2TorrentInspection {
  std::string name;
  std::string mode;
  // Neither hash is optional, so the type cannot tell a missing one from an empty one.
  std::string info_hash_v1;
  std::string info_hash_v2;
  std::string total_length;
  std::vector<Aria2TorrentInspectionFile> files;
};

const record_io::RecordDesc& json_record(const Aria2TorrentInspectionFile*);
const record_io::RecordDesc& json_record(const Aria2TorrentInspection*);

// Null gives no inspection.
[[nodiscard]] record_io::ReadResult<std::optional<Aria2TorrentInspection>>
read_torrent_inspection_json(std::string_view text);
[[nodiscard]] record_io::ReadResult<std::vector<Aria2TorrentInspectionFile>>
read_torrent_inspection_file_json(std::string_view text);
void write_torrent_inspection_json(std::string& out, const Aria2TorrentInspection& inspection);

}  // namespace kestrune::aria2
