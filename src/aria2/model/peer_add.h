#pragma once
// The result of `aria2.addBtPeers`: two real JSON numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record_io/reader.h"
#include "record_io/writer.h"

namespace kestrune::aria2 {

struct Aria2BtPeerAddResult {
  std::uint64_t added = 0;
  std::uint64_t failed = 0;
};

const record_io::RecordDesc& json_record(const Aria2BtPeerAddResult*);

// Null gives no record.
[[nodiscard]] record_io::ReadResult<std::optional<Aria2BtPeerAddResult>>
read_bt_peer_add_result_json(std::string_view text);
void write_bt_peer_add_result_json(std::string& out, const Aria2BtPeerAddResult& result);

}  // namespace kestrune::aria2
