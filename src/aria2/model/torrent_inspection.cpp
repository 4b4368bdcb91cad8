#include "aria2/model/torrent_inspection.h"

namespace kestrune::aria2 {

const json::RecordDesc& json_record(const Aria2TorrentInspectionFile*) {
  using F = Aria2TorrentInspectionFile;
  static const json::RecordDesc desc{"Aria2TorrentInspectionFile",
                                     {
                                         json::field<&F::index>("index"),
                                         json::field<&F::path>("path"),
                                         json::field<&F::length>("length"),
                                     }};
  return desc;
}

const json::RecordDesc& json_record(const Aria2TorrentInspection*) {
  using I = Aria2TorrentInspection;
  static const json::RecordDesc desc{"Aria2TorrentInspection",
                                     {
                                         json::field<&I::name>("name"),
                                         json::field<&I::mode>("mode"),
                                         json::field<&I::info_hash_v1>("infoHashV1"),
                                         json::field<&I::info_hash_v2>("infoHashV2"),
                                         json::field<&I::total_length>("totalLength"),
                                         json::field<&I::files>("files"),
                                     }};
  return desc;
}

json::ReadResult<std::optional<Aria2TorrentInspection>> read_torrent_inspection_json(
    std::string_view text) {
  return json::read_text<std::optional<Aria2TorrentInspection>>(text);
}

json::ReadResult<std::vector<Aria2TorrentInspectionFile>> read_torrent_inspection_file_json(
    std::string_view text) {
  return json::read_text<std::vector<Aria2TorrentInspectionFile>>(text);
}

void write_torrent_inspection_json(std::string& out, const Aria2TorrentInspection& inspection) {
  json::write_text(out, inspection);
}

}  // namespace kestrune::aria2
