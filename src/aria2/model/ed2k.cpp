/*
 * Maps the ED2K part of a task to and from JSON. One field table serves the readers, the writers
 * and the key lookup. The part can be read on its own or as an optional, from text or from a
 * parsed value, and is written under one fixed key of the task. Throughout, a missing part and a
 * part with nothing filled in are kept apart.
 */
#include "aria2/model/ed2k.h"

namespace kestrune::aria2 {

// Chosen by the type of the pointer, whose value is ignored. The reference returned stays valid
// until the program ends.
const record_io::RecordDesc& json_record(const Aria2Ed2kInfo*) {
  using E = Aria2Ed2kInfo;
  // The members are all optionals, so no entry needs a default mark. Most are numbers kept as
  // text; kadFirewalled, searchActive and searchMoreResults are real booleans, unlike the textual
  // flags in the BitTorrent records. Positions run from ed2kLink at 0 over kadFirewalled at 17 to
  // peerCreditCount at 25.
  static const record_io::RecordDesc desc{
      "Aria2Ed2kInfo",
      {
          record_io::field<&E::ed2k_link>("ed2kLink"),
          record_io::field<&E::hash>("hash"),
          record_io::field<&E::name>("name"),
          record_io::field<&E::length>("length"),
          record_io::field<&E::completed_length>("completedLength"),
          record_io::field<&E::part_hash_count>("partHashCount"),
          record_io::field<&E::aich_root>("aichRoot"),
          record_io::field<&E::server_count>("serverCount"),
          record_io::field<&E::connected_server_count>("connectedServerCount"),
          record_io::field<&E::peer_count>("peerCount"),
          record_io::field<&E::queued_peer_count>("queuedPeerCount"),
          record_io::field<&E::accepted_peer_count>("acceptedPeerCount"),
          record_io::field<&E::dead_peer_count>("deadPeerCount"),
          record_io::field<&E::low_id_peer_count>("lowIdPeerCount"),
          record_io::field<&E::callback_waiting_peer_count>("callbackWaitingPeerCount"),
          record_io::field<&E::kad_node_count>("kadNodeCount"),
          record_io::field<&E::kad_router_count>("kadRouterCount"),
          record_io::field<&E::kad_firewalled>("kadFirewalled"),
          record_io::field<&E::kad_observed_address_count>("kadObservedAddressCount"),
          record_io::field<&E::search_active>("searchActive"),
          record_io::field<&E::search_more_results>("searchMoreResults"),
          record_io::field<&E::search_result_count>("searchResultCount"),
          record_io::field<&E::sharing_time>("sharingTime"),
          record_io::field<&E::uploading_peer_count>("uploadingPeerCount"),
          record_io::field<&E::waiting_upload_peer_count>("waitingUploadPeerCount"),
          record_io::field<&E::peer_credit_count>("peerCreditCount"),
      }};
  return desc;
}

// Gives the key's position in the table, for example 1 for "hash". Keys match by their JSON
// spelling, so it is "partHashCount", not the member name.
std::size_t aria2_ed2k_info_field_index(std::string_view key) {
  return json_record(static_cast<const Aria2Ed2kInfo*>(nullptr)).field_index(key);
}

// Gives a record whenever the read succeeds; {} yields one with its members all empty.
record_io::ReadResult<Aria2Ed2kInfo> read_aria2_ed2k_info_json(std::string_view text) {
  return record_io::read_text<Aria2Ed2kInfo>(text);
}

record_io::ReadResult<Aria2Ed2kInfo> aria2_ed2k_info_from_value(nlohmann::json&& value) {
  return record_io::read_value<Aria2Ed2kInfo>(std::move(value));
}

// Here {} gives an optional that holds an empty record, while null gives an optional that holds
// nothing. Test has_value() to learn whether the task has an ED2K part at all.
record_io::ReadResult<std::optional<Aria2Ed2kInfo>> read_optional_aria2_ed2k_info_json(
    std::string_view text) {
  return record_io::read_text<std::optional<Aria2Ed2kInfo>>(text);
}

// Takes over the parsed value, so pass a copy if the original is still needed.
record_io::ReadResult<std::optional<Aria2Ed2kInfo>> optional_aria2_ed2k_info_from_value(
    nlohmann::json&& value) {
  return record_io::read_value<std::optional<Aria2Ed2kInfo>>(std::move(value));
}

// Writes the member into a task object that the caller has already opened and goes on to finish.
void write_aria2_ed2k_info_json(record_io::ObjectWriter& task,
                                const std::optional<Aria2Ed2kInfo>& ed2k) {
  task.member("ed2k", ed2k);
}

// Builds the value first and then stores it under the key, replacing an earlier one. An absent
// part still leaves the key in place, so readers of the task find null rather than a missing
// member.
void json_value_put_aria2_ed2k_info(nlohmann::json& task,
                                    const std::optional<Aria2Ed2kInfo>& ed2k) {
  task["ed2k"] = record_io::to_value(ed2k);
}

}  // namespace kestrune::aria2
