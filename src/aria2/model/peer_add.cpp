#include "aria2/model/peer_add.h"

namespace kestrune::aria2 {

const json::RecordDesc& json_record(const Aria2BtPeerAddResult*) {
  static const json::RecordDesc desc{"Aria2BtPeerAddResult",
                                     {
                                         json::field<&Aria2BtPeerAddResult::added>("added"),
                                         json::field<&Aria2BtPeerAddResult::failed>("failed"),
                                     }};
  return desc;
}

json::ReadResult<std::optional<Aria2BtPeerAddResult>> read_bt_peer_add_result_json(
    std::string_view text) {
  return json::read_text<std::optional<Aria2BtPeerAddResult>>(text);
}

void write_bt_peer_add_result_json(std::string& out, const Aria2BtPeerAddResult& result) {
  json::write_text(out, result);
}

}  // namespace kestrune::aria2
