/*
 * Maps the BitTorrent part of a task, and the small name record nested in it, to and from JSON.
 * Each of the two types has its own field table, and the nested error uses the table from the
 * error model. Reading comes in two forms, from text and from an already parsed value, and the
 * whole part also in a plain and an optional variant. Writing puts the part under one fixed key of
 * the surrounding task.
 */
#include "aria2/model/bt_info.h"

namespace kestrune::aria2 {

// Describes the nested `info` object, whose one field is the torrent's name. This overload lets
// the larger table below treat `info` as a record.
const record_io::RecordDesc& json_record(const Aria2BtName*) {
  static const record_io::RecordDesc desc{"Aria2BtName",
                                          {record_io::field<&Aria2BtName::name>("name")}};
  return desc;
}

// Ties the engine's camelCase keys to the members. Where the struct gains a member, it needs an
// entry here too, or it is neither read nor written.
const record_io::RecordDesc& json_record(const Aria2BtInfo*) {
  using B = Aria2BtInfo;
  // Positions count from 0: info is 0, creationDate 3, webSeeds 25 and numIncomplete 27.
  // creationDate has its own type because the member is unsigned: -1 becomes an empty optional
  // instead of a read error. webSeeds is the one member that is not an optional, so it is marked
  // defaulted; that keeps the rule that an empty object reads.
  static const record_io::RecordDesc desc{
      "Aria2BtInfo",
      {
          record_io::field<&B::info>("info"),
          record_io::field<&B::announce_list>("announceList"),
          record_io::field<&B::magnet_link>("magnetLink"),
          record_io::field<&B::creation_date>("creationDate",
                                              {.type = record_io::u64_or_absent_when_negative()}),
          record_io::field<&B::comment>("comment"),
          record_io::field<&B::mode>("mode"),
          record_io::field<&B::private_torrent>("privateTorrent"),
          record_io::field<&B::state>("state"),
          record_io::field<&B::file_selection_state>("fileSelectionState"),
          record_io::field<&B::error>("error"),
          record_io::field<&B::info_hash_v1>("infoHashV1"),
          record_io::field<&B::info_hash_v2>("infoHashV2"),
          record_io::field<&B::current_tracker>("currentTracker"),
          record_io::field<&B::num_peers>("numPeers"),
          record_io::field<&B::connecting_peers>("connectingPeers"),
          record_io::field<&B::handshaking_peers>("handshakingPeers"),
          record_io::field<&B::num_seeds>("numSeeds"),
          record_io::field<&B::progress>("progress"),
          record_io::field<&B::availability>("availability"),
          record_io::field<&B::failed_length>("failedLength"),
          record_io::field<&B::redundant_length>("redundantLength"),
          record_io::field<&B::active_time>("activeTime"),
          record_io::field<&B::finished_time>("finishedTime"),
          record_io::field<&B::connect_candidates>("connectCandidates"),
          record_io::field<&B::uploading_peers>("uploadingPeers"),
          record_io::field<&B::web_seeds>("webSeeds", record_io::defaulted),
          record_io::field<&B::num_complete>("numComplete"),
          record_io::field<&B::num_incomplete>("numIncomplete"),
      }};
  return desc;
}

// The null pointer just picks the Aria2BtInfo overload; nothing dereferences it. An entry added in
// the middle of the table shifts the numbers of those after it.
std::size_t aria2_bt_info_field_index(std::string_view key) {
  return json_record(static_cast<const Aria2BtInfo*>(nullptr)).field_index(key);
}

// For callers whose text may be null: null is a successful read with an empty optional, which
// differs from a failed read.
record_io::ReadResult<std::optional<Aria2BtInfo>> read_optional_aria2_bt_info_json(
    std::string_view text) {
  return record_io::read_text<std::optional<Aria2BtInfo>>(text);
}

// For callers that need a record: the result type has no way to say that the part is absent.
record_io::ReadResult<Aria2BtInfo> read_aria2_bt_info_json(std::string_view text) {
  return record_io::read_text<Aria2BtInfo>(text);
}

// Same outcome as the text form, but takes over a value that was parsed before, which saves going
// through text again.
record_io::ReadResult<std::optional<Aria2BtInfo>> optional_aria2_bt_info_from_value(
    nlohmann::json&& value) {
  return record_io::read_value<std::optional<Aria2BtInfo>>(std::move(value));
}

// Consumes the value, and like its text counterpart gives a record rather than an optional.
record_io::ReadResult<Aria2BtInfo> aria2_bt_info_from_value(nlohmann::json&& value) {
  return record_io::read_value<Aria2BtInfo>(std::move(value));
}

// Reads the nested name record alone, with null again meaning that there is none.
record_io::ReadResult<std::optional<Aria2BtName>> read_optional_aria2_bt_name_json(
    std::string_view text) {
  return record_io::read_text<std::optional<Aria2BtName>>(text);
}

record_io::ReadResult<std::optional<Aria2BtName>> optional_aria2_bt_name_from_value(
    nlohmann::json&& value) {
  return record_io::read_value<std::optional<Aria2BtName>>(std::move(value));
}

void write_aria2_bt_info_json(record_io::ObjectWriter& task, const std::optional<Aria2BtInfo>& bt) {
  task.member("bittorrent", bt);
}

// Assigns the whole part at once, so an earlier `bittorrent` member is replaced, not merged. The
// task must be an object or null, since nlohmann::json throws when another kind is indexed by key.
void json_value_put_aria2_bt_info(nlohmann::json& task, const std::optional<Aria2BtInfo>& bt) {
  task["bittorrent"] = record_io::to_value(bt);
}

}  // namespace kestrune::aria2
