#include "aria2/model/bt_info.h"

namespace kestrune::aria2 {

const json::RecordDesc& json_record(const Aria2BtName*) {
  static const json::RecordDesc desc{"Aria2BtName", {json::field<&Aria2BtName::name>("name")}};
  return desc;
}

const json::RecordDesc& json_record(const Aria2BtInfo*) {
  using B = Aria2BtInfo;
  static const json::RecordDesc desc{
      "Aria2BtInfo",
      {
          json::field<&B::info>("info"),
          json::field<&B::announce_list>("announceList"),
          json::field<&B::magnet_link>("magnetLink"),
          json::field<&B::creation_date>("creationDate",
                                         {.type = json::u64_or_absent_when_negative()}),
          json::field<&B::comment>("comment"),
          json::field<&B::mode>("mode"),
          json::field<&B::private_torrent>("privateTorrent"),
          json::field<&B::state>("state"),
          json::field<&B::file_selection_state>("fileSelectionState"),
          json::field<&B::error>("error"),
          json::field<&B::info_hash_v1>("infoHashV1"),
          json::field<&B::info_hash_v2>("infoHashV2"),
          json::field<&B::current_tracker>("currentTracker"),
          json::field<&B::num_peers>("numPeers"),
          json::field<&B::connecting_peers>("connectingPeers"),
          json::field<&B::handshaking_peers>("handshakingPeers"),
          json::field<&B::num_seeds>("numSeeds"),
          json::field<&B::progress>("progress"),
          json::field<&B::availability>("availability"),
          json::field<&B::failed_length>("failedLength"),
          json::field<&B::redundant_length>("redundantLength"),
          json::field<&B::active_time>("activeTime"),
          json::field<&B::finished_time>("finishedTime"),
          json::field<&B::connect_candidates>("connectCandidates"),
          json::field<&B::uploading_peers>("uploadingPeers"),
          json::field<&B::web_seeds>("webSeeds", json::defaulted),
          json::field<&B::num_complete>("numComplete"),
          json::field<&B::num_incomplete>("numIncomplete"),
      }};
  return desc;
}

std::size_t aria2_bt_info_field_index(std::string_view key) {
  return json_record(static_cast<const Aria2BtInfo*>(nullptr)).field_index(key);
}

json::ReadResult<std::optional<Aria2BtInfo>> read_optional_aria2_bt_info_json(
    std::string_view text) {
  return json::read_text<std::optional<Aria2BtInfo>>(text);
}

json::ReadResult<Aria2BtInfo> read_aria2_bt_info_json(std::string_view text) {
  return json::read_text<Aria2BtInfo>(text);
}

json::ReadResult<std::optional<Aria2BtInfo>> optional_aria2_bt_info_from_value(
    nlohmann::json&& value) {
  return json::read_value<std::optional<Aria2BtInfo>>(std::move(value));
}

json::ReadResult<Aria2BtInfo> aria2_bt_info_from_value(nlohmann::json&& value) {
  return json::read_value<Aria2BtInfo>(std::move(value));
}

json::ReadResult<std::optional<Aria2BtName>> read_optional_aria2_bt_name_json(
    std::string_view text) {
  return json::read_text<std::optional<Aria2BtName>>(text);
}

json::ReadResult<std::optional<Aria2BtName>> optional_aria2_bt_name_from_value(
    nlohmann::json&& value) {
  return json::read_value<std::optional<Aria2BtName>>(std::move(value));
}

void write_aria2_bt_info_json(json::ObjectWriter& task, const std::optional<Aria2BtInfo>& bt) {
  task.member("bittorrent", bt);
}

void json_value_put_aria2_bt_info(nlohmann::json& task, const std::optional<Aria2BtInfo>& bt) {
  task["bittorrent"] = json::to_value(bt);
}

}  // namespace kestrune::aria2
