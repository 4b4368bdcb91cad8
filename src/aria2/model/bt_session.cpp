/*
 * Reads the engine's session-wide BitTorrent status from JSON text and turns it back into a JSON
 * value for embedding. Both directions go through one field table, so the names read and the names
 * written are the same. Reading may give no record, while writing takes a record that exists, so
 * the caller has to unwrap the optional in between.
 */
#include "aria2/model/bt_session.h"

namespace kestrune::aria2 {

// The parameter serves to choose the overload by type and is not used. The table is a
// function-local static, which C++ initialises once even when several threads call this first at
// the same time.
const record_io::RecordDesc& json_record(const Aria2BtSessionStatus*) {
  using S = Aria2BtSessionStatus;
  // Three kinds of entry stand here. Those from listenPort to trackerUploaded, and
  // dhtStateHealthy, are plain strings with no default mark. Those marked defaulted, such as
  // ipOverheadDownloaded or listenEndpoints, may be missing from the engine's reply without
  // failing the read. lastPerformanceWarning and portMappingError are optionals, so they need no
  // mark to be absent. A new key that some engines do not send belongs in one of the last two
  // kinds, or their whole status stops reading.
  static const record_io::RecordDesc desc{
      "Aria2BtSessionStatus",
      {
          record_io::field<&S::listen_port>("listenPort"),
          record_io::field<&S::announce_port>("announcePort"),
          record_io::field<&S::external_ip>("externalIp"),
          record_io::field<&S::mapped_tcp_port>("mappedTcpPort"),
          record_io::field<&S::mapped_udp_port>("mappedUdpPort"),
          record_io::field<&S::dht_nodes>("dhtNodes"),
          record_io::field<&S::dht_replacement_nodes>("dhtReplacementNodes"),
          record_io::field<&S::dht_active_requests>("dhtActiveRequests"),
          record_io::field<&S::dropped_alerts>("droppedAlerts"),
          record_io::field<&S::peer_sockets>("peerSockets"),
          record_io::field<&S::established_peers>("establishedPeers"),
          record_io::field<&S::handshaking_peers>("handshakingPeers"),
          record_io::field<&S::half_open_peers>("halfOpenPeers"),
          record_io::field<&S::tcp_peers>("tcpPeers"),
          record_io::field<&S::utp_peers>("utpPeers"),
          record_io::field<&S::queued_tracker_announces>("queuedTrackerAnnounces"),
          record_io::field<&S::connection_attempts>("connectionAttempts"),
          record_io::field<&S::connection_timeouts>("connectionTimeouts"),
          record_io::field<&S::payload_downloaded>("payloadDownloaded"),
          record_io::field<&S::payload_uploaded>("payloadUploaded"),
          record_io::field<&S::tracker_downloaded>("trackerDownloaded"),
          record_io::field<&S::tracker_uploaded>("trackerUploaded"),
          record_io::field<&S::ip_overhead_downloaded>("ipOverheadDownloaded",
                                                       record_io::defaulted),
          record_io::field<&S::ip_overhead_uploaded>("ipOverheadUploaded", record_io::defaulted),
          record_io::field<&S::dht_downloaded>("dhtDownloaded", record_io::defaulted),
          record_io::field<&S::dht_uploaded>("dhtUploaded", record_io::defaulted),
          record_io::field<&S::disk_blocks_in_use>("diskBlocksInUse", record_io::defaulted),
          record_io::field<&S::queued_disk_jobs>("queuedDiskJobs", record_io::defaulted),
          record_io::field<&S::average_disk_job_time>("averageDiskJobTime", record_io::defaulted),
          record_io::field<&S::disk_request_latency>("diskRequestLatency", record_io::defaulted),
          record_io::field<&S::disk_read_waiting_peers>("diskReadWaitingPeers",
                                                        record_io::defaulted),
          record_io::field<&S::disk_write_waiting_peers>("diskWriteWaitingPeers",
                                                         record_io::defaulted),
          record_io::field<&S::last_performance_warning>("lastPerformanceWarning"),
          record_io::field<&S::performance_warnings>("performanceWarnings", record_io::defaulted),
          record_io::field<&S::dht_state_healthy>("dhtStateHealthy"),
          record_io::field<&S::listen_endpoints>("listenEndpoints", record_io::defaulted),
          record_io::field<&S::port_mapping_error>("portMappingError"),
      }};
  return desc;
}

// The two wrappers answer different questions: the ReadResult tells whether the text could be
// read, the optional whether it held a record. Check the first before looking at the second.
record_io::ReadResult<std::optional<Aria2BtSessionStatus>> read_bt_session_status_json(
    std::string_view text) {
  return record_io::read_text<std::optional<Aria2BtSessionStatus>>(text);
}

// Copies the status into a fresh JSON value, so the caller may change or move the result without
// touching the record.
nlohmann::json aria2_bt_session_status_to_value(const Aria2BtSessionStatus& status) {
  return record_io::to_value(status);
}

}  // namespace kestrune::aria2
