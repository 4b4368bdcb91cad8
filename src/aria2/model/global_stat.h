/*
 * Holds the speeds and task counts of the whole engine, and declares the functions that read them
 * from JSON text and turn them back into a JSON value or text.
 */
#pragma once
// The engine's global statistics (`aria2.getGlobalStat`).

#include <optional>
#include <string>
#include <string_view>

#include "record_io/reader.h"
#include "record_io/writer.h"

namespace kestrune::aria2 {

// Numbers stay text, and a fresh record has empty strings here, not "0".
struct Aria2GlobalStat {
  std::string download_speed;
  std::string upload_speed;
  std::string num_active;
  std::string num_waiting;
  std::string num_stopped;
  std::string num_stopped_total;
};

const record_io::RecordDesc& json_record(const Aria2GlobalStat*);

// Null gives no record.
[[nodiscard]] record_io::ReadResult<std::optional<Aria2GlobalStat>> read_aria2_global_stat_json(
    std::string_view text);
[[nodiscard]] nlohmann::json aria2_global_stat_to_value(const Aria2GlobalStat& stat);
void write_aria2_global_stat_json(std::string& out, const Aria2GlobalStat& stat);

}  // namespace kestrune::aria2
