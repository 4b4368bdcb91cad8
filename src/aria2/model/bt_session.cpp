#include "aria2/model/bt_session.h"

namespace kestrune::aria2 {

const json::RecordDesc& json_record(const Aria2BtSessionStatus*) {
  using S = Aria2BtSessionStatus;
  static const json::RecordDesc desc{
      "Aria2BtSessionStatus",
      {
          json::field<&S::listen_port>("listenPort"),
          json::field<&S::announce_port>("announcePort"),
          json::field<&S::external_ip>("externalIp"),
          json::field<&S::mapped_tcp_port>("mappedTcpPort"),
          json::field<&S::mapped_udp_port>("mappedUdpPort"),
          json::field<&S::dht_nodes>("dhtNodes"),
          json::field<&S::dht_replacement_nodes>("dhtReplacementNodes"),
          json::field<&S::dht_active_requests>("dhtActiveRequests"),
          json::field<&S::dropped_alerts>("droppedAlerts"),
          json::field<&S::peer_sockets>("peerSockets"),
          json::field<&S::established_peers>("establishedPeers"),
          json::field<&S::handshaking_peers>("handshakingPeers"),
          json::field<&S::half_open_peers>("halfOpenPeers"),
          json::field<&S::tcp_peers>("tcpPeers"),
          json::field<&S::utp_peers>("utpPeers"),
          json::field<&S::queued_tracker_announces>("queuedTrackerAnnounces"),
          json::field<&S::connection_attempts>("connectionAttempts"),
          json::field<&S::connection_timeouts>("connectionTimeouts"),
          json::field<&S::payload_downloaded>("payloadDownloaded"),
          json::field<&S::payload_uploaded>("payloadUploaded"),
          json::field<&S::tracker_downloaded>("trackerDownloaded"),
          json::field<&S::tracker_uploaded>("trackerUploaded"),
          json::field<&S::ip_overhead_downloaded>("ipOverheadDownloaded", json::defaulted),
          json::field<&S::ip_overhead_uploaded>("ipOverheadUploaded", json::defaulted),
          json::field<&S::dht_downloaded>("dhtDownloaded", json::defaulted),
          json::field<&S::dht_uploaded>("dhtUploaded", json::defaulted),
          json::field<&S::disk_blocks_in_use>("diskBlocksInUse", json::defaulted),
          json::field<&S::queued_disk_jobs>("queuedDiskJobs", json::defaulted),
          json::field<&S::average_disk_job_time>("averageDiskJobTime", json::defaulted),
          json::field<&S::disk_request_latency>("diskRequestLatency", json::defaulted),
          json::field<&S::disk_read_waiting_peers>("diskReadWaitingPeers", json::defaulted),
          json::field<&S::disk_write_waiting_peers>("diskWriteWaitingPeers", json::defaulted),
          json::field<&S::last_performance_warning>("lastPerformanceWarning"),
          json::field<&S::performance_warnings>("performanceWarnings", json::defaulted),
          json::field<&S::dht_state_healthy>("dhtStateHealthy"),
          json::field<&S::listen_endpoints>("listenEndpoints", json::defaulted),
          json::field<&S::port_mapping_error>("portMappingError"),
      }};
  return desc;
}

json::ReadResult<std::optional<Aria2BtSessionStatus>> read_bt_session_status_json(
    std::string_view text) {
  return json::read_text<std::optional<Aria2BtSessionStatus>>(text);
}

nlohmann::json aria2_bt_session_status_to_value(const Aria2BtSessionStatus& status) {
  return json::to_value(status);
}

}  // namespace kestrune::aria2
