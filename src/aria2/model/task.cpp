#include "aria2/model/task.h"

namespace kestrune::aria2 {

// A snapshot holds thousands of these, written into fresh memory each time:
// sections that are rarely there stay out of line (json::Boxed).
static_assert(sizeof(Aria2Task) <= 1024, "keep large, rarely present task sections boxed");

const json::RecordDesc& json_record(const Aria2Task*) {
  using T = Aria2Task;
  static const json::RecordDesc desc{
      "Aria2Task",
      {
          json::field<&T::selection_managed>("selectionManaged", json::defaulted),
          json::field<&T::selection_prompt>("selectionPrompt", json::defaulted),
          json::field<&T::gid>("gid"),
          json::field<&T::status>("status"),
          json::field<&T::total_length>("totalLength"),
          json::field<&T::completed_length>("completedLength"),
          json::field<&T::upload_length>("uploadLength"),
          json::field<&T::download_speed>("downloadSpeed"),
          json::field<&T::upload_speed>("uploadSpeed"),
          json::field<&T::connections>("connections"),
          json::field<&T::dir>("dir"),
          json::field<&T::files>("files", json::defaulted),
          json::field<&T::bittorrent>("bittorrent"),
          json::field<&T::ed2k>("ed2k"),
          json::field<&T::media>("media", json::omit_when_absent),
          json::field<&T::info_hash>("infoHash"),
          json::field<&T::num_seeders>("numSeeders"),
          json::field<&T::seeder>("seeder"),
          json::field<&T::bitfield>("bitfield"),
          json::field<&T::error_code>("errorCode"),
          json::field<&T::error_message>("errorMessage"),
          json::field<&T::num_pieces>("numPieces"),
          json::field<&T::piece_length>("pieceLength"),
          json::field<&T::verified_length>("verifiedLength"),
          json::field<&T::verify_integrity_pending>("verifyIntegrityPending"),
          json::field<&T::followed_by>("followedBy"),
          json::field<&T::following>("following"),
          json::field<&T::belongs_to>("belongsTo"),
      }};
  return desc;
}

std::size_t aria2_task_field_index(std::string_view key) {
  return json_record(static_cast<const Aria2Task*>(nullptr)).field_index(key);
}

json::ReadResult<Aria2Task> read_aria2_task_json(std::string_view text) {
  return json::read_text<Aria2Task>(text);
}

json::ReadResult<std::optional<Aria2Task>> read_aria2_task_element(std::string_view text) {
  return json::read_text<std::optional<Aria2Task>>(text);
}

json::ReadResult<std::optional<std::vector<Aria2Task>>> read_aria2_task_list_json(
    std::string_view text) {
  return json::read_text<std::optional<std::vector<Aria2Task>>>(text);
}

json::ReadResult<Aria2Task> aria2_task_from_value(nlohmann::json&& value) {
  return json::read_value<Aria2Task>(std::move(value));
}

void write_aria2_task_json(std::string& out, const Aria2Task& task) {
  json::write_text(out, task);
}

void write_aria2_task_list_json(std::string& out, const std::vector<Aria2Task>& tasks) {
  json::write_text(out, tasks);
}

void write_followed_by_json(json::ObjectWriter& task,
                            const std::optional<std::vector<std::string>>& followed_by) {
  task.member("followedBy", followed_by);
}

void write_sharing_kind_field(json::ObjectWriter& object, const std::optional<std::string>& kind) {
  object.member("sharingKind", kind);
}

nlohmann::json aria2_task_to_value(const Aria2Task& task) {
  return json::to_value(task);
}

void json_value_put_followed_by(nlohmann::json& task,
                                const std::optional<std::vector<std::string>>& followed_by) {
  task["followedBy"] = json::to_value(followed_by);
}

}  // namespace kestrune::aria2
