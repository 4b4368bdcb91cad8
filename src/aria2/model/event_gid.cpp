/*
 * Reads the list of task identifiers from a notification; params is an array, so the result is a
 * vector of one-field records.
 */
#include "aria2/model/event_gid.h"

namespace kestrune::aria2 {

const record_io::RecordDesc& json_record(const Aria2EventGid*) {
  static const record_io::RecordDesc desc{"Aria2EventGid",
                                          {record_io::field<&Aria2EventGid::gid>("gid")}};
  return desc;
}

// Callers should loop over the result rather than assume exactly one entry.
record_io::ReadResult<std::vector<Aria2EventGid>> read_aria2_event_gid_json(std::string_view text) {
  return record_io::read_text<std::vector<Aria2EventGid>>(text);
}

}  // namespace kestrune::aria2
