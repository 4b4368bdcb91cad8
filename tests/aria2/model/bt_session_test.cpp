/*
 * Checks the reading of the BitTorrent session status from text and its conversion to a JSON
 * value. Inputs and expected outputs are built from the same key list, with each required member
 * holding its own position as its value, so a member stored in the wrong place shows up as a wrong
 * number. The record has 37 members: 22 leading required ones and a tail of 15, in which
 * `dhtStateHealthy` is required as well.
 */
#include "aria2/model/bt_session.h"

#include <gtest/gtest.h>

#include "aria2/model/cases.h"

namespace kestrune::aria2::model_test {
namespace {

using Session = std::optional<Aria2BtSessionStatus>;

// The order is the record's own and must stay so: it gives the positions for the array form, the
// order of the expected text and the member named first when several are missing.
const std::vector<std::string> kRequiredKeys = {"listenPort",
                                                "announcePort",
                                                "externalIp",
                                                "mappedTcpPort",
                                                "mappedUdpPort",
                                                "dhtNodes",
                                                "dhtReplacementNodes",
                                                "dhtActiveRequests",
                                                "droppedAlerts",
                                                "peerSockets",
                                                "establishedPeers",
                                                "handshakingPeers",
                                                "halfOpenPeers",
                                                "tcpPeers",
                                                "utpPeers",
                                                "queuedTrackerAnnounces",
                                                "connectionAttempts",
                                                "connectionTimeouts",
                                                "payloadDownloaded",
                                                "payloadUploaded",
                                                "trackerDownloaded",
                                                "trackerUploaded"};

// The 22 leading required members, each "<position>", and then `extra`.
std::string object(std::string_view extra, std::string_view skip = {}) {
  std::string out = "{";
  for (std::size_t i = 0; i < kRequiredKeys.size(); ++i) {
    // A skipped key leaves a gap and does not shift the rest: without `utpPeers` (14),
    // `queuedTrackerAnnounces` still gets "15". The default empty `skip` matches no key.
    if (kRequiredKeys[i] == skip) continue;
    out += "\"" + kRequiredKeys[i] + "\":\"" + std::to_string(i) + "\",";
  }
  out += extra;
  // With an empty `extra` the comma of the last member is left over and would make the JSON
  // invalid.
  if (out.back() == ',') out.pop_back();
  return out + "}";
}

// Builds the array form with `n` elements, each a string of its own index except where the record
// needs another type: null at 32 and 36, a map at 33 and a list at 35.
std::string array_of(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    if (i == 32 || i == 36) {
      out += "null";
    } else if (i == 33) {
      out += "{}";
    } else if (i == 35) {
      out += "[]";
    } else {
      out += "\"" + std::to_string(i) + "\"";
    }
  }
  return out + "]";
}

// Expected text for a record whose required members came from object() or array_of(). The tail
// must not be empty, as a comma is written before it.
std::string decoded(std::string_view tail) {
  std::string out = "{";
  for (std::size_t i = 0; i < kRequiredKeys.size(); ++i) {
    out += "\"" + kRequiredKeys[i] + "\":\"" + std::to_string(i) + "\",";
  }
  return out + std::string(tail) + "}";
}

// The tail when just `dhtStateHealthy` is given. Its "yes" comes from the input; the others are
// defaults: ten empty strings, two nulls, an empty map and an empty list.
constexpr std::string_view kDefaultTail =
    R"("ipOverheadDownloaded":"","ipOverheadUploaded":"","dhtDownloaded":"","dhtUploaded":"",)"
    R"("diskBlocksInUse":"","queuedDiskJobs":"","averageDiskJobTime":"","diskRequestLatency":"",)"
    R"("diskReadWaitingPeers":"","diskWriteWaitingPeers":"","lastPerformanceWarning":null,)"
    R"("performanceWarnings":{},"dhtStateHealthy":"yes","listenEndpoints":[],)"
    R"("portMappingError":null)";

TEST(Aria2BtSessionStatus, ReadsFromText) {
  const std::string healthy = object(R"("dhtStateHealthy":"yes")");
  // 35 elements cover the indexes 0 to 34, so the array ends with `dhtStateHealthy` as "34", and
  // the two members after it fall back to [] and null.
  std::string array35_tail =
      R"("ipOverheadDownloaded":"22","ipOverheadUploaded":"23","dhtDownloaded":"24",)"
      R"("dhtUploaded":"25","diskBlocksInUse":"26","queuedDiskJobs":"27",)"
      R"("averageDiskJobTime":"28","diskRequestLatency":"29","diskReadWaitingPeers":"30",)"
      R"("diskWriteWaitingPeers":"31","lastPerformanceWarning":null,"performanceWarnings":{},)"
      R"("dhtStateHealthy":"34","listenEndpoints":[],"portMappingError":null)";
  // A repeated map key keeps its last value, so b ends as "3", and the map is written in key
  // order. The 24 replaced characters are the length of `"performanceWarnings":{}`. Leaving out
  // the map or the list gives an empty one, but an explicit null is an error. `ListenPort` with a
  // capital is an unknown member, so its nested content is skipped and `listenPort` still counts
  // as missing.
  check_cases<Session>({
      {"{}", "ERR missing field `listenPort`"},
      {object(""), "ERR missing field `dhtStateHealthy`"},
      {healthy, decoded(kDefaultTail)},
      {object(R"("dhtStateHealthy":"yes")", "utpPeers"), "ERR missing field `utpPeers`"},
      {object(R"("listenPort":7,"dhtStateHealthy":"yes")", "listenPort"),
       "ERR invalid type: integer `7`, expected a string"},
      {object(R"("dhtStateHealthy":true)"), "ERR invalid type: boolean `true`, expected a string"},
      {object(R"("dhtStateHealthy":"yes","performanceWarnings":{"b":"1","a":"2","b":"3"})"),
       decoded(std::string(kDefaultTail)
                   .replace(std::string(kDefaultTail).find(R"("performanceWarnings":{})"), 24,
                            R"("performanceWarnings":{"a":"2","b":"3"})"))},
      {object(R"("dhtStateHealthy":"yes","performanceWarnings":{"a":1})"),
       "ERR invalid type: integer `1`, expected a string"},
      {object(R"("dhtStateHealthy":"yes","performanceWarnings":null)"),
       "ERR invalid type: null, expected a map"},
      {object(R"("dhtStateHealthy":"yes","listenEndpoints":null)"),
       "ERR invalid type: null, expected a sequence"},
      {object(R"("dhtStateHealthy":"yes","ListenPort":{"x":[1]})", "listenPort"),
       "ERR missing field `listenPort`"},
      {array_of(35), decoded(array35_tail)},
  });
}

TEST(Aria2BtSessionStatus, ValueHoldsAll37MembersInKeyOrder) {
  auto status = read_bt_session_status_json(object(R"("dhtStateHealthy":"yes")"));
  // The outer layer is the outcome of the read, the inner one is empty for a null status; both
  // must hold before the double dereference below.
  ASSERT_TRUE(status.has_value() && status->has_value());
  const nlohmann::json value = aria2_bt_session_status_to_value(**status);
  EXPECT_EQ(value.size(), 37u);
  // Sorted by key, so the first is `announcePort` and not `listenPort`, which leads the text form.
  EXPECT_EQ(value.begin().key(), "announcePort");
  EXPECT_EQ((--value.end()).key(), "utpPeers");
  EXPECT_TRUE(value["lastPerformanceWarning"].is_null());
  EXPECT_TRUE(value["portMappingError"].is_null());
  EXPECT_EQ(value["performanceWarnings"], nlohmann::json::object());
  // An absent counter stays an empty string in the value; it does not turn into null as the two
  // members above do.
  EXPECT_EQ(value["ipOverheadDownloaded"], "");
}

}  // namespace
}  // namespace kestrune::aria2::model_test
