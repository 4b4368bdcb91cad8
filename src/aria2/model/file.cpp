/*
 * Maps a task's files and their source URIs to and from JSON. A file record contains a list of URI
 * records, so the file table relies on the URI table. Lists are read from text or from a parsed
 * value, and a file list can be written as text of its own, as a member of a task being written,
 * or into a task value.
 */
#include "aria2/model/file.h"

namespace kestrune::aria2 {

// Used for the URI lists read on their own and for the `uris` nested in a file.
const record_io::RecordDesc& json_record(const Aria2FileUri*) {
  static const record_io::RecordDesc desc{"Aria2FileUri",
                                          {
                                              record_io::field<&Aria2FileUri::uri>("uri"),
                                              record_io::field<&Aria2FileUri::status>("status"),
                                          }};
  return desc;
}

// Neither the index nor the lengths become numbers: an index of "1" stays that string, and callers
// convert it themselves.
const record_io::RecordDesc& json_record(const Aria2File*) {
  // uris is defaulted, so a file without that member reads with an empty list, and priority may be
  // absent as an optional. The other five have neither provision. Numbers follow the order, index
  // being 0 and uris 6.
  static const record_io::RecordDesc desc{
      "Aria2File",
      {
          record_io::field<&Aria2File::index>("index"),
          record_io::field<&Aria2File::path>("path"),
          record_io::field<&Aria2File::length>("length"),
          record_io::field<&Aria2File::completed_length>("completedLength"),
          record_io::field<&Aria2File::selected>("selected"),
          record_io::field<&Aria2File::priority>("priority"),
          record_io::field<&Aria2File::uris>("uris", record_io::defaulted),
      }};
  return desc;
}

// Covers the keys of a file, not those of the URI records inside it.
std::size_t aria2_file_field_index(std::string_view key) {
  return json_record(static_cast<const Aria2File*>(nullptr)).field_index(key);
}

// The result is a plain vector, so an empty list and a missing one cannot be told apart by its
// type.
record_io::ReadResult<std::vector<Aria2File>> read_aria2_file_json(std::string_view text) {
  return record_io::read_text<std::vector<Aria2File>>(text);
}

record_io::ReadResult<std::vector<Aria2FileUri>> read_aria2_file_uri_json(std::string_view text) {
  return record_io::read_text<std::vector<Aria2FileUri>>(text);
}

// Moves the parsed value into the reader; treat it as used up after the call.
record_io::ReadResult<std::vector<Aria2File>> aria2_file_from_value(nlohmann::json&& value) {
  return record_io::read_value<std::vector<Aria2File>>(std::move(value));
}

record_io::ReadResult<std::vector<Aria2FileUri>> aria2_file_uri_from_value(nlohmann::json&& value) {
  return record_io::read_value<std::vector<Aria2FileUri>>(std::move(value));
}

void write_aria2_file_json(std::string& out, const std::vector<Aria2File>& files) {
  record_io::write_text(out, files);
}

// Adds to an object the caller is writing, whereas write_aria2_file_json above produces the bare
// array.
void write_aria2_files_json(record_io::ObjectWriter& task, const std::vector<Aria2File>& files) {
  task.member("files", files);
}

// Replaces an existing list as a whole. With no files the member is still set, from the empty
// vector.
void json_value_put_aria2_files(nlohmann::json& task, const std::vector<Aria2File>& files) {
  task["files"] = record_io::to_value(files);
}

}  // namespace kestrune::aria2
