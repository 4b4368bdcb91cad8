#include "aria2/model/file.h"

namespace kestrune::aria2 {

const json::RecordDesc& json_record(const Aria2FileUri*) {
  static const json::RecordDesc desc{"Aria2FileUri",
                                     {
                                         json::field<&Aria2FileUri::uri>("uri"),
                                         json::field<&Aria2FileUri::status>("status"),
                                     }};
  return desc;
}

const json::RecordDesc& json_record(const Aria2File*) {
  static const json::RecordDesc desc{
      "Aria2File",
      {
          json::field<&Aria2File::index>("index"),
          json::field<&Aria2File::path>("path"),
          json::field<&Aria2File::length>("length"),
          json::field<&Aria2File::completed_length>("completedLength"),
          json::field<&Aria2File::selected>("selected"),
          json::field<&Aria2File::priority>("priority"),
          json::field<&Aria2File::uris>("uris", json::defaulted),
      }};
  return desc;
}

std::size_t aria2_file_field_index(std::string_view key) {
  return json_record(static_cast<const Aria2File*>(nullptr)).field_index(key);
}

json::ReadResult<std::vector<Aria2File>> read_aria2_file_json(std::string_view text) {
  return json::read_text<std::vector<Aria2File>>(text);
}

json::ReadResult<std::vector<Aria2FileUri>> read_aria2_file_uri_json(std::string_view text) {
  return json::read_text<std::vector<Aria2FileUri>>(text);
}

json::ReadResult<std::vector<Aria2File>> aria2_file_from_value(nlohmann::json&& value) {
  return json::read_value<std::vector<Aria2File>>(std::move(value));
}

json::ReadResult<std::vector<Aria2FileUri>> aria2_file_uri_from_value(nlohmann::json&& value) {
  return json::read_value<std::vector<Aria2FileUri>>(std::move(value));
}

void write_aria2_file_json(std::string& out, const std::vector<Aria2File>& files) {
  json::write_text(out, files);
}

void write_aria2_files_json(json::ObjectWriter& task, const std::vector<Aria2File>& files) {
  task.member("files", files);
}

void json_value_put_aria2_files(nlohmann::json& task, const std::vector<Aria2File>& files) {
  task["files"] = json::to_value(files);
}

}  // namespace kestrune::aria2
