/*
 * Reads the engine's overall speeds and task counts from JSON text and writes them back as a value
 * or as text. The three conversions share one table, so they agree on the key names.
 */
#include "aria2/model/global_stat.h"

namespace kestrune::aria2 {

// numStopped and numStoppedTotal are separate entries; do not fold one into the other.
const record_io::RecordDesc& json_record(const Aria2GlobalStat*) {
  using G = Aria2GlobalStat;
  static const record_io::RecordDesc desc{
      "Aria2GlobalStat",
      {
          record_io::field<&G::download_speed>("downloadSpeed"),
          record_io::field<&G::upload_speed>("uploadSpeed"),
          record_io::field<&G::num_active>("numActive"),
          record_io::field<&G::num_waiting>("numWaiting"),
          record_io::field<&G::num_stopped>("numStopped"),
          record_io::field<&G::num_stopped_total>("numStoppedTotal"),
      }};
  return desc;
}

// The optional lets a null reply count as no statistics instead of an error.
record_io::ReadResult<std::optional<Aria2GlobalStat>> read_aria2_global_stat_json(
    std::string_view text) {
  return record_io::read_text<std::optional<Aria2GlobalStat>>(text);
}

nlohmann::json aria2_global_stat_to_value(const Aria2GlobalStat& stat) {
  return record_io::to_value(stat);
}

// Same fields as the value form, but written straight to text without a JSON value for the caller
// to handle.
void write_aria2_global_stat_json(std::string& out, const Aria2GlobalStat& stat) {
  record_io::write_text(out, stat);
}

}  // namespace kestrune::aria2
