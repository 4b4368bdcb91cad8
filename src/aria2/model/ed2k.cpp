#include "aria2/model/ed2k.h"

namespace kestrune::aria2 {

const json::RecordDesc& json_record(const Aria2Ed2kInfo*) {
  using E = Aria2Ed2kInfo;
  static const json::RecordDesc desc{
      "Aria2Ed2kInfo",
      {
          json::field<&E::ed2k_link>("ed2kLink"),
          json::field<&E::hash>("hash"),
          json::field<&E::name>("name"),
          json::field<&E::length>("length"),
          json::field<&E::completed_length>("completedLength"),
          json::field<&E::part_hash_count>("partHashCount"),
          json::field<&E::aich_root>("aichRoot"),
          json::field<&E::server_count>("serverCount"),
          json::field<&E::connected_server_count>("connectedServerCount"),
          json::field<&E::peer_count>("peerCount"),
          json::field<&E::queued_peer_count>("queuedPeerCount"),
          json::field<&E::accepted_peer_count>("acceptedPeerCount"),
          json::field<&E::dead_peer_count>("deadPeerCount"),
          json::field<&E::low_id_peer_count>("lowIdPeerCount"),
          json::field<&E::callback_waiting_peer_count>("callbackWaitingPeerCount"),
          json::field<&E::kad_node_count>("kadNodeCount"),
          json::field<&E::kad_router_count>("kadRouterCount"),
          json::field<&E::kad_firewalled>("kadFirewalled"),
          json::field<&E::kad_observed_address_count>("kadObservedAddressCount"),
          json::field<&E::search_active>("searchActive"),
          json::field<&E::search_more_results>("searchMoreResults"),
          json::field<&E::search_result_count>("searchResultCount"),
          json::field<&E::sharing_time>("sharingTime"),
          json::field<&E::uploading_peer_count>("uploadingPeerCount"),
          json::field<&E::waiting_upload_peer_count>("waitingUploadPeerCount"),
          json::field<&E::peer_credit_count>("peerCreditCount"),
      }};
  return desc;
}

std::size_t aria2_ed2k_info_field_index(std::string_view key) {
  return json_record(static_cast<const Aria2Ed2kInfo*>(nullptr)).field_index(key);
}

json::ReadResult<Aria2Ed2kInfo> read_aria2_ed2k_info_json(std::string_view text) {
  return json::read_text<Aria2Ed2kInfo>(text);
}

json::ReadResult<Aria2Ed2kInfo> aria2_ed2k_info_from_value(nlohmann::json&& value) {
  return json::read_value<Aria2Ed2kInfo>(std::move(value));
}

json::ReadResult<std::optional<Aria2Ed2kInfo>> read_optional_aria2_ed2k_info_json(
    std::string_view text) {
  return json::read_text<std::optional<Aria2Ed2kInfo>>(text);
}

json::ReadResult<std::optional<Aria2Ed2kInfo>> optional_aria2_ed2k_info_from_value(
    nlohmann::json&& value) {
  return json::read_value<std::optional<Aria2Ed2kInfo>>(std::move(value));
}

void write_aria2_ed2k_info_json(json::ObjectWriter& task,
                                const std::optional<Aria2Ed2kInfo>& ed2k) {
  task.member("ed2k", ed2k);
}

void json_value_put_aria2_ed2k_info(nlohmann::json& task,
                                    const std::optional<Aria2Ed2kInfo>& ed2k) {
  task["ed2k"] = json::to_value(ed2k);
}

}  // namespace kestrune::aria2
