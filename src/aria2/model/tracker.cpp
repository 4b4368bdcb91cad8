#include "aria2/model/tracker.h"

namespace kestrune::aria2 {

const json::RecordDesc& json_record(const Aria2BtTrackerEndpoint*) {
  using E = Aria2BtTrackerEndpoint;
  static const json::RecordDesc desc{"Aria2BtTrackerEndpoint",
                                     {
                                         json::field<&E::local_endpoint>("localEndpoint"),
                                         json::field<&E::protocol>("protocol"),
                                         json::field<&E::status>("status"),
                                         json::field<&E::failures>("failures"),
                                         json::field<&E::seeders>("seeders"),
                                         json::field<&E::leechers>("leechers"),
                                         json::field<&E::downloads>("downloads"),
                                         json::field<&E::next_announce>("nextAnnounce"),
                                         json::field<&E::min_announce>("minAnnounce"),
                                         json::field<&E::updating>("updating"),
                                         json::field<&E::verified>("verified"),
                                         json::field<&E::message>("message"),
                                     }};
  return desc;
}

const json::RecordDesc& json_record(const Aria2BtTracker*) {
  using T = Aria2BtTracker;
  static const json::RecordDesc desc{"Aria2BtTracker",
                                     {
                                         json::field<&T::url>("url"),
                                         json::field<&T::source>("source"),
                                         json::field<&T::tier>("tier"),
                                         json::field<&T::status>("status"),
                                         json::field<&T::failures>("failures"),
                                         json::field<&T::seeders>("seeders"),
                                         json::field<&T::leechers>("leechers"),
                                         json::field<&T::downloads>("downloads"),
                                         json::field<&T::next_announce>("nextAnnounce"),
                                         json::field<&T::min_announce>("minAnnounce"),
                                         json::field<&T::updating>("updating"),
                                         json::field<&T::verified>("verified"),
                                         json::field<&T::message>("message"),
                                         json::field<&T::endpoints>("endpoints", json::defaulted),
                                     }};
  return desc;
}

json::ReadResult<std::optional<std::vector<Aria2BtTracker>>> read_bt_tracker_list_json(
    std::string_view text) {
  return json::read_text<std::optional<std::vector<Aria2BtTracker>>>(text);
}

json::ReadResult<Aria2BtTracker> read_bt_tracker_json(std::string_view text) {
  return json::read_text<Aria2BtTracker>(text);
}

json::ReadResult<std::vector<Aria2BtTrackerEndpoint>> read_bt_tracker_endpoint_json(
    std::string_view text) {
  return json::read_text<std::vector<Aria2BtTrackerEndpoint>>(text);
}

nlohmann::json aria2_bt_trackers_to_value(const std::vector<Aria2BtTracker>& trackers) {
  return json::to_value(trackers);
}

}  // namespace kestrune::aria2
