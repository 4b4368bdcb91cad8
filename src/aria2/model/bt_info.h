#pragma once
// The BitTorrent part of an engine task (a task's `bittorrent`).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aria2/model/bt_error.h"
#include "record_io/reader.h"
#include "record_io/writer.h"

namespace kestrune::aria2 {

struct Aria2BtName {
  std::string name;
};

// Every field has a default: a short array or an empty object reads.
struct Aria2BtInfo {
  std::optional<Aria2BtName> info;
  std::optional<std::vector<std::vector<std::string>>> announce_list;  // tiers
  std::optional<std::string> magnet_link;
  // Seconds since the epoch. The engine sends a negative number for torrents that carry
  // one; that reads as absent so that one odd torrent cannot fail every task list.
  std::optional<std::uint64_t> creation_date;
  std::optional<std::string> comment;
  std::optional<std::string> mode;
  std::optional<std::string> private_torrent;
  std::optional<std::string> state;
  std::optional<std::string> file_selection_state;
  std::optional<Aria2BtError> error;
  std::optional<std::string> info_hash_v1;
  std::optional<std::string> info_hash_v2;
  std::optional<std::string> current_tracker;
  std::optional<std::string> num_peers;
  std::optional<std::string> connecting_peers;
  std::optional<std::string> handshaking_peers;
  std::optional<std::string> num_seeds;
  std::optional<std::string> progress;
  std::optional<std::string> availability;
  std::optional<std::string> failed_length;
  std::optional<std::string> redundant_length;
  std::optional<std::string> active_time;
  std::optional<std::string> finished_time;
  std::optional<std::string> connect_candidates;
  std::optional<std::string> uploading_peers;
  std::vector<std::string> web_seeds;
  std::optional<std::string> num_complete;
  std::optional<std::string> num_incomplete;
};

const record_io::RecordDesc& json_record(const Aria2BtName*);
const record_io::RecordDesc& json_record(const Aria2BtInfo*);

// Field number 0..27, or 28 for a key to skip.
[[nodiscard]] std::size_t aria2_bt_info_field_index(std::string_view key);

// Null gives no BitTorrent part.
[[nodiscard]] record_io::ReadResult<std::optional<Aria2BtInfo>> read_optional_aria2_bt_info_json(
    std::string_view text);
[[nodiscard]] record_io::ReadResult<Aria2BtInfo> read_aria2_bt_info_json(std::string_view text);
[[nodiscard]] record_io::ReadResult<std::optional<Aria2BtInfo>> optional_aria2_bt_info_from_value(
    nlohmann::json&& value);
[[nodiscard]] record_io::ReadResult<Aria2BtInfo> aria2_bt_info_from_value(nlohmann::json&& value);
[[nodiscard]] record_io::ReadResult<std::optional<Aria2BtName>> read_optional_aria2_bt_name_json(
    std::string_view text);
[[nodiscard]] record_io::ReadResult<std::optional<Aria2BtName>> optional_aria2_bt_name_from_value(
    nlohmann::json&& value);

// The member `bittorrent`, null when absent.
void write_aria2_bt_info_json(record_io::ObjectWriter& task, const std::optional<Aria2BtInfo>& bt);
// Sets the member `bittorrent` of a task value, null when absent.
void json_value_put_aria2_bt_info(nlohmann::json& task, const std::optional<Aria2BtInfo>& bt);

}  // namespace kestrune::aria2
