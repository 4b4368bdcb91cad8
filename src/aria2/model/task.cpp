#include "aria2/model/task.h"

#include "json/valid_utf8_writer.h"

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

namespace {

// The task list reply runs to thousands of views: each member is written as
// a constant piece (separator, key, colon) and its value, without the
// generic writer's walk over the field table. The rare sections go through
// the generic writer.
void put_string(std::string& out, std::string_view piece, const std::string& value) {
  out.append(piece);
  json::write_valid_utf8_string(out, value);
}

void put_string(std::string& out, std::string_view piece, const std::optional<std::string>& value) {
  out.append(piece);
  if (value) {
    json::write_valid_utf8_string(out, *value);
  } else {
    out.append("null");
  }
}

void put_file_view(std::string& out, const Aria2File& file) {
  put_string(out, R"({"index":)", file.index);
  put_string(out, R"(,"path":)", file.path);
  put_string(out, R"(,"length":)", file.length);
  put_string(out, R"(,"completedLength":)", file.completed_length);
  put_string(out, R"(,"selected":)", file.selected);
  put_string(out, R"(,"priority":)", file.priority);
  out.append(R"(,"uris":[)");
  bool first = true;
  for (const Aria2FileUri& uri : file.uris) {
    put_string(out, first ? std::string_view(R"({"uri":)") : std::string_view(R"(,{"uri":)"),
               uri.uri);
    put_string(out, R"(,"status":)", uri.status);
    out.push_back('}');
    first = false;
  }
  out.append("]}");
}

void put_task_view(std::string& out, const Aria2Task& task) {
  out.append(task.selection_managed ? R"({"selectionManaged":true)"
                                    : R"({"selectionManaged":false)");
  out.append(task.selection_prompt ? R"(,"selectionPrompt":true)" : R"(,"selectionPrompt":false)");
  put_string(out, R"(,"gid":)", task.gid);
  put_string(out, R"(,"status":)", task.status);
  put_string(out, R"(,"totalLength":)", task.total_length);
  put_string(out, R"(,"completedLength":)", task.completed_length);
  put_string(out, R"(,"uploadLength":)", task.upload_length);
  put_string(out, R"(,"downloadSpeed":)", task.download_speed);
  put_string(out, R"(,"uploadSpeed":)", task.upload_speed);
  put_string(out, R"(,"connections":)", task.connections);
  put_string(out, R"(,"dir":)", task.dir);
  out.append(R"(,"files":[)");
  for (std::size_t i = 0; i < task.files.size(); ++i) {
    if (i > 0) out.push_back(',');
    put_file_view(out, task.files[i]);
  }
  out.append(R"(],"bittorrent":)");
  json::write_valid_utf8_text(out, task.bittorrent);
  out.append(R"(,"ed2k":)");
  json::write_valid_utf8_text(out, task.ed2k);
  if (task.media) {
    out.append(R"(,"media":)");
    json::write_valid_utf8_text(out, task.media);
  }
  put_string(out, R"(,"infoHash":)", task.info_hash);
  put_string(out, R"(,"numSeeders":)", task.num_seeders);
  put_string(out, R"(,"seeder":)", task.seeder);
  put_string(out, R"(,"bitfield":)", task.bitfield);
  put_string(out, R"(,"errorCode":)", task.error_code);
  put_string(out, R"(,"errorMessage":)", task.error_message);
  put_string(out, R"(,"numPieces":)", task.num_pieces);
  put_string(out, R"(,"pieceLength":)", task.piece_length);
  put_string(out, R"(,"verifiedLength":)", task.verified_length);
  put_string(out, R"(,"verifyIntegrityPending":)", task.verify_integrity_pending);
  out.append(R"(,"followedBy":)");
  json::write_valid_utf8_text(out, task.followed_by);
  put_string(out, R"(,"following":)", task.following);
  put_string(out, R"(,"belongsTo":)", task.belongs_to);
  out.push_back('}');
}

}  // namespace

void write_aria2_task_list_reply(std::string& out, const std::vector<Aria2Task>& tasks) {
  out.push_back('[');
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0) out.push_back(',');
    put_task_view(out, tasks[i]);
  }
  out.push_back(']');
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
