/*
 * Models trackers with their announce state, and the same state again for the endpoints under a
 * tracker. Replies are read from JSON text into these structs, and a tracker list goes out as one
 * JSON value. Numbers and flags stay text throughout.
 */
#pragma once
// A BitTorrent task's trackers and their per-endpoint announce state (`aria2.getBtTrackers`).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record_io/reader.h"
#include "record_io/writer.h"

namespace kestrune::aria2 {

struct Aria2BtTrackerEndpoint {
  std::string local_endpoint;
  std::string protocol;
  std::string status;
  std::string failures;
  std::string seeders;
  std::string leechers;
  std::string downloads;
  std::string next_announce;
  std::string min_announce;
  // A string, not a bool: compare its text, since even "false" is a non-empty string.
  std::string updating;
  std::string verified;
  // Optional, unlike the members above, so no message and an empty message are different states.
  std::optional<std::string> message;
};

struct Aria2BtTracker {
  std::string url;
  std::string source;
  std::string tier;
  std::string status;
  std::string failures;
  std::string seeders;
  std::string leechers;
  std::string downloads;
  std::string next_announce;
  std::string min_announce;
  std::string updating;
  std::string verified;
  std::optional<std::string> message;
  // Held by value: copying a tracker copies its endpoints too.
  std::vector<Aria2BtTrackerEndpoint> endpoints;
};

const record_io::RecordDesc& json_record(const Aria2BtTrackerEndpoint*);
const record_io::RecordDesc& json_record(const Aria2BtTracker*);

// Null gives no list.
[[nodiscard]] record_io::ReadResult<std::optional<std::vector<Aria2BtTracker>>>
read_bt_tracker_list_json(std::string_view text);
[[nodiscard]] record_io::ReadResult<Aria2BtTracker> read_bt_tracker_json(std::string_view text);
[[nodiscard]] record_io::ReadResult<std::vector<Aria2BtTrackerEndpoint>>
read_bt_tracker_endpoint_json(std::string_view text);
// The value the `aria2_get_bt_trackers` command returns: one object per tracker.
[[nodiscard]] nlohmann::json aria2_bt_trackers_to_value(
    const std::vector<Aria2BtTracker>& trackers);

}  // namespace kestrune::aria2
