/*
 * Declares the session status record, its field table and the two conversions, from JSON text and
 * to a JSON value. The record owns its data and holds no references to the text it came from.
 */
#pragma once
// The engine's BitTorrent session as a whole (`aria2.getBtSessionStatus`).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_io/reader.h"
#include "record_io/writer.h"

namespace kestrune::aria2 {

// Numbers stay as text here, so a caller that wants to calculate has to parse them and decide what
// an empty string means.
struct Aria2BtSessionStatus {
  std::string listen_port;
  std::string announce_port;
  std::string external_ip;  // empty: no external address configured
  std::string mapped_tcp_port;
  std::string mapped_udp_port;
  std::string dht_nodes;
  std::string dht_replacement_nodes;
  std::string dht_active_requests;
  std::string dropped_alerts;
  std::string peer_sockets;
  std::string established_peers;
  std::string handshaking_peers;
  std::string half_open_peers;
  std::string tcp_peers;
  std::string utp_peers;
  std::string queued_tracker_announces;
  std::string connection_attempts;
  std::string connection_timeouts;
  std::string payload_downloaded;
  std::string payload_uploaded;
  std::string tracker_downloaded;
  std::string tracker_uploaded;
  // From here to disk_write_waiting_peers the table marks the fields defaulted: a reply without
  // them still reads and leaves the strings empty. Empty therefore means not reported, which is
  // not the same as "0".
  std::string ip_overhead_downloaded;
  std::string ip_overhead_uploaded;
  std::string dht_downloaded;
  std::string dht_uploaded;
  std::string disk_blocks_in_use;
  std::string queued_disk_jobs;
  std::string average_disk_job_time;
  std::string disk_request_latency;
  std::string disk_read_waiting_peers;
  std::string disk_write_waiting_peers;
  std::optional<std::string> last_performance_warning;
  // Sorted by key, so the engine's own order is not kept. Empty when the reply has no such member.
  std::map<std::string, std::string> performance_warnings;
  // Stands among defaulted and optional fields but has no default mark in the table.
  std::string dht_state_healthy;  // the engine's text, not a boolean
  // An empty list can mean that the engine sent none or left the member out.
  std::vector<std::string> listen_endpoints;
  std::optional<std::string> port_mapping_error;
};

const record_io::RecordDesc& json_record(const Aria2BtSessionStatus*);

// Null gives no record.
[[nodiscard]] record_io::ReadResult<std::optional<Aria2BtSessionStatus>>
read_bt_session_status_json(std::string_view text);
// The value the diagnostics report embeds.
[[nodiscard]] nlohmann::json aria2_bt_session_status_to_value(const Aria2BtSessionStatus& status);

}  // namespace kestrune::aria2
