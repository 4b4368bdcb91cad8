/*
 * Maps the two counters of a peer-add result to the JSON members `added` and `failed`, and uses
 * that one table for both reading and writing.
 */
#include "aria2/model/peer_add.h"

namespace kestrune::aria2 {

const record_io::RecordDesc& json_record(const Aria2BtPeerAddResult*) {
  // Built once, on the first call, then shared.
  static const record_io::RecordDesc desc{
      "Aria2BtPeerAddResult",
      {
          record_io::field<&Aria2BtPeerAddResult::added>("added"),
          record_io::field<&Aria2BtPeerAddResult::failed>("failed"),
      }};
  return desc;
}

record_io::ReadResult<std::optional<Aria2BtPeerAddResult>> read_bt_peer_add_result_json(
    std::string_view text) {
  return record_io::read_text<std::optional<Aria2BtPeerAddResult>>(text);
}

void write_bt_peer_add_result_json(std::string& out, const Aria2BtPeerAddResult& result) {
  record_io::write_text(out, result);
}

}  // namespace kestrune::aria2
