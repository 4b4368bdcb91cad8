/*
 * Describes a torrent inspection and its file entries as tables of JSON keys, then reads and
 * writes them through record_io. The inspection holds its files as a nested list, so a full read
 * goes through both tables, while the file list can also be read alone.
 */
#include "aria2/model/torrent_inspection.h"

namespace kestrune::aria2 {

const record_io::RecordDesc& json_record(const Aria2TorrentInspectionFile*) {
  using F = Aria2TorrentInspectionFile;
  // A function-local static: it is set up once, even when threads race to the first call, and
  // outlives the references handed out.
  static const record_io::RecordDesc desc{"Aria2TorrentInspectionFile",
                                          {
                                              record_io::field<&F::index>("index"),
                                              record_io::field<&F::path>("path"),
                                              record_io::field<&F::length>("length"),
                                          }};
  return desc;
}

const record_io::RecordDesc& json_record(const Aria2TorrentInspection*) {
  using I = Aria2TorrentInspection;
  // The elements of `files` have their own table in the overload above, so a new file member goes
  // there, not here.
  static const record_io::RecordDesc desc{"Aria2TorrentInspection",
                                          {
                                              record_io::field<&I::name>("name"),
                                              record_io::field<&I::mode>("mode"),
                                              record_io::field<&I::info_hash_v1>("infoHashV1"),
                                              record_io::field<&I::info_hash_v2>("infoHashV2"),
                                              record_io::field<&I::total_length>("totalLength"),
                                              record_io::field<&I::files>("files"),
                                          }};
  return desc;
}

record_io::ReadResult<std::optional<Aria2TorrentInspection>> read_torrent_inspection_json(
    std::string_view text) {
  return record_io::read_text<std::optional<Aria2TorrentInspection>>(text);
}

// The result is a vector, so the text is a whole array of files, not one file object.
record_io::ReadResult<std::vector<Aria2TorrentInspectionFile>> read_torrent_inspection_file_json(
    std::string_view text) {
  return record_io::read_text<std::vector<Aria2TorrentInspectionFile>>(text);
}

void write_torrent_inspection_json(std::string& out, const Aria2TorrentInspection& inspection) {
  record_io::write_text(out, inspection);
}

}  // namespace kestrune::aria2
