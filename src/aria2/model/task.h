#pragma once
// One engine task (`aria2.tellStatus`, the elements of tellActive/tellWaiting/tellStopped),
// and the task view the front end receives.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aria2/model/bt_info.h"
#include "aria2/model/ed2k.h"
#include "aria2/model/file.h"
#include "aria2/model/media.h"
#include "record_io/boxed.h"
#include "record_io/reader.h"
#include "record_io/writer.h"

namespace kestrune::aria2 {

struct Aria2Task {
  // Set by the task service from its BitTorrent selection state, not by the engine.
  bool selection_managed = false;
  bool selection_prompt = false;
  // Engine numbers stay the engine's decimal texts.
  std::string gid;
  std::string status;
  std::string total_length;
  std::string completed_length;
  std::string upload_length;
  std::string download_speed;
  std::string upload_speed;
  std::string connections;
  std::string dir;
  std::vector<Aria2File> files;
  // Rarely present and large: held on the heap, so a list of thousands of
  // plain downloads does not carry their room inline.
  record_io::Boxed<Aria2BtInfo> bittorrent;
  record_io::Boxed<Aria2Ed2kInfo> ed2k;
  record_io::Boxed<Aria2Media> media;  // the task view leaves it out when absent
  std::optional<std::string> info_hash;
  std::optional<std::string> num_seeders;
  std::optional<std::string> seeder;
  std::optional<std::string> bitfield;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::string> num_pieces;
  std::optional<std::string> piece_length;
  std::optional<std::string> verified_length;
  std::optional<std::string> verify_integrity_pending;
  std::optional<std::vector<std::string>> followed_by;
  std::optional<std::string> following;
  std::optional<std::string> belongs_to;
};

const record_io::RecordDesc& json_record(const Aria2Task*);

// Field number 0..27, or 28 for a key to skip.
[[nodiscard]] std::size_t aria2_task_field_index(std::string_view key);

[[nodiscard]] record_io::ReadResult<Aria2Task> read_aria2_task_json(std::string_view text);
// A `tellStatus` result: null gives no task.
[[nodiscard]] record_io::ReadResult<std::optional<Aria2Task>> read_aria2_task_element(
    std::string_view text);
// A task list result (tellActive, tellWaiting, tellStopped): null gives no list.
[[nodiscard]] record_io::ReadResult<std::optional<std::vector<Aria2Task>>>
read_aria2_task_list_json(std::string_view text);
[[nodiscard]] record_io::ReadResult<Aria2Task> aria2_task_from_value(nlohmann::json&& value);

// The task view: one compact object.
void write_aria2_task_json(std::string& out, const Aria2Task& task);
// A JSON array of task views ("[]" for none).
void write_aria2_task_list_json(std::string& out, const std::vector<Aria2Task>& tasks);
// The task list reply: the same text as record_io::write_valid_utf8_text of the
// list, byte for byte (invalid UTF-8 replaced), written member by member.
void write_aria2_task_list_reply(std::string& out, const std::vector<Aria2Task>& tasks);
// The member `followedBy`, null when absent.
void write_followed_by_json(record_io::ObjectWriter& task,
                            const std::optional<std::vector<std::string>>& followed_by);
// The member "sharingKind" of the task monitor's lifecycle payloads, null when absent.
void write_sharing_kind_field(record_io::ObjectWriter& object,
                              const std::optional<std::string>& kind);

// The task as a JSON value (members in key order), for callers that extend it.
[[nodiscard]] nlohmann::json aria2_task_to_value(const Aria2Task& task);
// Sets the member `followedBy` of a task value, null when absent.
void json_value_put_followed_by(nlohmann::json& task,
                                const std::optional<std::vector<std::string>>& followed_by);

}  // namespace kestrune::aria2
