/*
 * Describes trackers and their endpoints as two tables of JSON keys, and leaves the parsing and
 * building to record_io. A tracker nests its endpoints, so reading a tracker list uses both
 * tables. There are entry points for a whole list, one tracker or a bare endpoint list, and the
 * way out is a JSON value, not text.
 */
#include "aria2/model/tracker.h"

namespace kestrune::aria2 {

const record_io::RecordDesc& json_record(const Aria2BtTrackerEndpoint*) {
  using E = Aria2BtTrackerEndpoint;
  // Many keys here also stand in the tracker table below, but the two are separate: a member added
  // to both structs needs an entry in both.
  static const record_io::RecordDesc desc{"Aria2BtTrackerEndpoint",
                                          {
                                              record_io::field<&E::local_endpoint>("localEndpoint"),
                                              record_io::field<&E::protocol>("protocol"),
                                              record_io::field<&E::status>("status"),
                                              record_io::field<&E::failures>("failures"),
                                              record_io::field<&E::seeders>("seeders"),
                                              record_io::field<&E::leechers>("leechers"),
                                              record_io::field<&E::downloads>("downloads"),
                                              record_io::field<&E::next_announce>("nextAnnounce"),
                                              record_io::field<&E::min_announce>("minAnnounce"),
                                              record_io::field<&E::updating>("updating"),
                                              record_io::field<&E::verified>("verified"),
                                              record_io::field<&E::message>("message"),
                                          }};
  return desc;
}

const record_io::RecordDesc& json_record(const Aria2BtTracker*) {
  using T = Aria2BtTracker;
  // `endpoints` is marked defaulted, so a tracker sent without that key is still read and keeps an
  // empty list. The other entries carry no such mark.
  static const record_io::RecordDesc desc{
      "Aria2BtTracker",
      {
          record_io::field<&T::url>("url"),
          record_io::field<&T::source>("source"),
          record_io::field<&T::tier>("tier"),
          record_io::field<&T::status>("status"),
          record_io::field<&T::failures>("failures"),
          record_io::field<&T::seeders>("seeders"),
          record_io::field<&T::leechers>("leechers"),
          record_io::field<&T::downloads>("downloads"),
          record_io::field<&T::next_announce>("nextAnnounce"),
          record_io::field<&T::min_announce>("minAnnounce"),
          record_io::field<&T::updating>("updating"),
          record_io::field<&T::verified>("verified"),
          record_io::field<&T::message>("message"),
          record_io::field<&T::endpoints>("endpoints", record_io::defaulted),
      }};
  return desc;
}

// Null and an empty list stay apart: "null" gives an empty optional, while "[]" gives a vector
// with no elements. Check the optional before using the list.
record_io::ReadResult<std::optional<std::vector<Aria2BtTracker>>> read_bt_tracker_list_json(
    std::string_view text) {
  return record_io::read_text<std::optional<std::vector<Aria2BtTracker>>>(text);
}

record_io::ReadResult<Aria2BtTracker> read_bt_tracker_json(std::string_view text) {
  return record_io::read_text<Aria2BtTracker>(text);
}

// Reads an array of endpoints, not a single one, and has no optional to stand for null.
record_io::ReadResult<std::vector<Aria2BtTrackerEndpoint>> read_bt_tracker_endpoint_json(
    std::string_view text) {
  return record_io::read_text<std::vector<Aria2BtTrackerEndpoint>>(text);
}

nlohmann::json aria2_bt_trackers_to_value(const std::vector<Aria2BtTracker>& trackers) {
  // Uses the same tables as the readers, so a key renamed there changes in both directions at
  // once.
  return record_io::to_value(trackers);
}

}  // namespace kestrune::aria2
