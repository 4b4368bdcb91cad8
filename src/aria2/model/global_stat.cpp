#include "aria2/model/global_stat.h"

namespace kestrune::aria2 {

const json::RecordDesc& json_record(const Aria2GlobalStat*) {
  using G = Aria2GlobalStat;
  static const json::RecordDesc desc{"Aria2GlobalStat",
                                     {
                                         json::field<&G::download_speed>("downloadSpeed"),
                                         json::field<&G::upload_speed>("uploadSpeed"),
                                         json::field<&G::num_active>("numActive"),
                                         json::field<&G::num_waiting>("numWaiting"),
                                         json::field<&G::num_stopped>("numStopped"),
                                         json::field<&G::num_stopped_total>("numStoppedTotal"),
                                     }};
  return desc;
}

json::ReadResult<std::optional<Aria2GlobalStat>> read_aria2_global_stat_json(
    std::string_view text) {
  return json::read_text<std::optional<Aria2GlobalStat>>(text);
}

nlohmann::json aria2_global_stat_to_value(const Aria2GlobalStat& stat) {
  return json::to_value(stat);
}

void write_aria2_global_stat_json(std::string& out, const Aria2GlobalStat& stat) {
  json::write_text(out, stat);
}

}  // namespace kestrune::aria2
