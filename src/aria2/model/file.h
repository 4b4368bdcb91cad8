#pragma once
// The files of an engine task and their source URIs (`aria2.getFiles`, a task's `files`).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_io/reader.h"
#include "record_io/writer.h"

namespace kestrune::aria2 {

struct Aria2FileUri {
  std::string uri;
  std::string status;
};

struct Aria2File {
  std::string index;  // counted from 1, as the engine sends it
  std::string path;
  std::string length;
  std::string completed_length;
  std::string selected;  // "true" / "false", kept as text
  std::optional<std::string> priority;
  std::vector<Aria2FileUri> uris;
};

const record_io::RecordDesc& json_record(const Aria2FileUri*);
const record_io::RecordDesc& json_record(const Aria2File*);

// Field number 0..6, or 7 for a key to skip.
[[nodiscard]] std::size_t aria2_file_field_index(std::string_view key);

[[nodiscard]] record_io::ReadResult<std::vector<Aria2File>> read_aria2_file_json(
    std::string_view text);
[[nodiscard]] record_io::ReadResult<std::vector<Aria2FileUri>> read_aria2_file_uri_json(
    std::string_view text);
[[nodiscard]] record_io::ReadResult<std::vector<Aria2File>> aria2_file_from_value(
    nlohmann::json&& value);
[[nodiscard]] record_io::ReadResult<std::vector<Aria2FileUri>> aria2_file_uri_from_value(
    nlohmann::json&& value);

// The compact array of a file list (the `aria2_get_files` result).
void write_aria2_file_json(std::string& out, const std::vector<Aria2File>& files);
// The member `files` of a task view.
void write_aria2_files_json(record_io::ObjectWriter& task, const std::vector<Aria2File>& files);
// Sets the member `files` of a task value.
void json_value_put_aria2_files(nlohmann::json& task, const std::vector<Aria2File>& files);

}  // namespace kestrune::aria2
