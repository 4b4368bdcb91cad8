#pragma once
// The structured error the engine attaches to a task's BitTorrent part.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "record_io/reader.h"
#include "record_io/writer.h"

namespace kestrune::aria2 {

struct Aria2BtError {
  std::string code;
  std::string kind;
  std::string category;
  std::string message;
  std::string recoverable;  // the engine's text, not a boolean
  std::optional<std::string> operation;
  std::optional<std::string> file;
};

const record_io::RecordDesc& json_record(const Aria2BtError*);

// Field number 0..6, or 7 for a key to skip.
[[nodiscard]] std::size_t aria2_bt_error_field_index(std::string_view key);

// Null gives no error record.
[[nodiscard]] record_io::ReadResult<std::optional<Aria2BtError>> read_aria2_bt_error_json(
    std::string_view text);
[[nodiscard]] record_io::ReadResult<std::optional<Aria2BtError>> aria2_bt_error_from_value(
    nlohmann::json&& value);

// The member `error`, null when absent.
void write_aria2_bt_error_json(record_io::ObjectWriter& bt,
                               const std::optional<Aria2BtError>& error);
// Sets the member `error` of a BitTorrent value, null when absent.
void aria2_bt_error_to_value(nlohmann::json& bt, const std::optional<Aria2BtError>& error);

}  // namespace kestrune::aria2
