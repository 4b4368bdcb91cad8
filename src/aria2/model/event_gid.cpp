#include "aria2/model/event_gid.h"

namespace kestrune::aria2 {

const json::RecordDesc& json_record(const Aria2EventGid*) {
  static const json::RecordDesc desc{"Aria2EventGid", {json::field<&Aria2EventGid::gid>("gid")}};
  return desc;
}

json::ReadResult<std::vector<Aria2EventGid>> read_aria2_event_gid_json(std::string_view text) {
  return json::read_text<std::vector<Aria2EventGid>>(text);
}

}  // namespace kestrune::aria2
