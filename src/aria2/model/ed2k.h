#pragma once
// The ED2K part of an engine task (the engine's `ed2k` extension).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "record_io/reader.h"
#include "record_io/writer.h"

namespace kestrune::aria2 {

// Every field is optional; an empty object is an ED2K part with nothing known yet,
// which is not the same as no ED2K part.
struct Aria2Ed2kInfo {
  std::optional<std::string> ed2k_link;
  std::optional<std::string> hash;
  std::optional<std::string> name;
  std::optional<std::string> length;
  std::optional<std::string> completed_length;
  std::optional<std::string> part_hash_count;
  std::optional<std::string> aich_root;
  std::optional<std::string> server_count;
  std::optional<std::string> connected_server_count;
  std::optional<std::string> peer_count;
  std::optional<std::string> queued_peer_count;
  std::optional<std::string> accepted_peer_count;
  std::optional<std::string> dead_peer_count;
  std::optional<std::string> low_id_peer_count;
  std::optional<std::string> callback_waiting_peer_count;
  std::optional<std::string> kad_node_count;
  std::optional<std::string> kad_router_count;
  std::optional<bool> kad_firewalled;
  std::optional<std::string> kad_observed_address_count;
  std::optional<bool> search_active;
  std::optional<bool> search_more_results;
  std::optional<std::string> search_result_count;
  std::optional<std::string> sharing_time;
  std::optional<std::string> uploading_peer_count;
  std::optional<std::string> waiting_upload_peer_count;
  std::optional<std::string> peer_credit_count;
};

const record_io::RecordDesc& json_record(const Aria2Ed2kInfo*);

// Field number 0..25, or 26 for a key to skip.
[[nodiscard]] std::size_t aria2_ed2k_info_field_index(std::string_view key);

[[nodiscard]] record_io::ReadResult<Aria2Ed2kInfo> read_aria2_ed2k_info_json(std::string_view text);
[[nodiscard]] record_io::ReadResult<Aria2Ed2kInfo> aria2_ed2k_info_from_value(
    nlohmann::json&& value);
// Null gives no ED2K part.
[[nodiscard]] record_io::ReadResult<std::optional<Aria2Ed2kInfo>>
read_optional_aria2_ed2k_info_json(std::string_view text);
[[nodiscard]] record_io::ReadResult<std::optional<Aria2Ed2kInfo>>
optional_aria2_ed2k_info_from_value(nlohmann::json&& value);

// The member `ed2k`, null when absent.
void write_aria2_ed2k_info_json(record_io::ObjectWriter& task,
                                const std::optional<Aria2Ed2kInfo>& ed2k);
// Sets the member `ed2k` of a task value, null when absent.
void json_value_put_aria2_ed2k_info(nlohmann::json& task, const std::optional<Aria2Ed2kInfo>& ed2k);

}  // namespace kestrune::aria2
