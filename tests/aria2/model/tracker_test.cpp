/*
 * Checks how tracker lists are read from JSON text, written back as text and built as JSON values.
 * Two member strings, one for a tracker and one for an endpoint, are completed by small helpers so
 * that a case spells out little beyond what differs. Message and endpoint list may be absent from
 * the input but appear in the output, as null and as an empty list. Text output keeps the member
 * order of the two strings, while the values dump with sorted keys.
 */
#include "aria2/model/tracker.h"

#include <gtest/gtest.h>

#include "aria2/model/cases.h"

namespace kestrune::aria2::model_test {
namespace {

using Trackers = std::optional<std::vector<Aria2BtTracker>>;

// Twelve members without braces, in the order in which they are written; message and endpoints are
// left out so that a case can add them. The same text is used as input and as the start of the
// expected output, so a changed order here breaks the comparisons.
constexpr std::string_view kTracker =
    R"("url":"udp://t:1","source":"torrent","tier":"0","status":"working","failures":"0",)"
    R"("seeders":"5","leechers":"1","downloads":"9","nextAnnounce":"1800","minAnnounce":"60",)"
    R"("updating":"false","verified":"true")";
constexpr std::string_view kEndpoint =
    R"("localEndpoint":"0.0.0.0:6881","protocol":"v1","status":"ok","failures":"0",)"
    R"("seeders":"5","leechers":"1","downloads":"9","nextAnnounce":"1800","minAnnounce":"60",)"
    R"("updating":"false","verified":"true")";

// A non-empty extra must begin with a comma, since it follows the last member directly.
std::string tracker(std::string_view extra) {
  return "{" + std::string(kTracker) + std::string(extra) + "}";
}
std::string endpoint(std::string_view extra) {
  return "{" + std::string(kEndpoint) + std::string(extra) + "}";
}
// A comma goes in front of an item once out is longer than the opening bracket: for a and b it
// grows from [ to [a to [a,b and is then closed.
std::string list(std::initializer_list<std::string> items) {
  std::string out = "[";
  for (const auto& item : items) out += (out.size() > 1 ? "," : "") + item;
  return out + "]";
}

// A wrong type is reported as soon as it is met, so tier given as 0 wins over the members still
// missing. With url, source and status alone the object is read to its end and tier is named, the
// first missing member in declaration order. One incomplete endpoint in the third tracker fails
// the whole list. Url does not count as url, so names are matched by exact case.
TEST(Aria2BtTracker, ReadsTrackerListsFromText) {
  const std::string bare_out = "{" + std::string(kTracker) + R"(,"message":null,"endpoints":[]})";
  // The positional form takes twelve entries in member order and may stop there. A later case cuts
  // off the closing bracket and appends null twice: the first null is a valid message, the second
  // fails because endpoints must be a list.
  const std::string twelve = R"(["u","s","0","st","0","5","1","9","1800","60","false","true"])";
  check_cases<Trackers>({
      {"[]", "[]"},
      {list({tracker("")}), "[" + bare_out + "]"},
      {list({tracker(R"(,"message":null)")}), "[" + bare_out + "]"},
      {list({tracker(R"(,"message":"timed out")")}),
       "[{" + std::string(kTracker) + R"(,"message":"timed out","endpoints":[]}])"},
      {list({tracker(R"(,"message":0)")}), "ERR invalid type: integer `0`, expected a string"},
      {list({tracker(R"(,"endpoints":null)")}), "ERR invalid type: null, expected a sequence"},
      {list({tracker(R"(,"endpoints":[)" + endpoint("") + "]")}),
       "[{" + std::string(kTracker) + R"(,"message":null,"endpoints":[{)" + std::string(kEndpoint) +
           R"(,"message":null}]}])"},
      {R"([{"url":"u","source":"s","tier":0}])",
       "ERR invalid type: integer `0`, expected a string"},
      {R"([{"url":"u","source":"s","updating":true}])",
       "ERR invalid type: boolean `true`, expected a string"},
      {R"([{"url":"u","source":"s","status":"x"}])", "ERR missing field `tier`"},
      {list({tracker(R"(,"endpoints":[{"localEndpoint":"x","failures":"1"}])")}),
       "ERR missing field `protocol`"},
      {list({tracker(R"(,"Url":"x","stats":{"a":[[1]]})")}), "[" + bare_out + "]"},
      {"[" + twelve + "]",
       R"([{"url":"u","source":"s","tier":"0","status":"st","failures":"0","seeders":"5",)"
       R"("leechers":"1","downloads":"9","nextAnnounce":"1800","minAnnounce":"60",)"
       R"("updating":"false","verified":"true","message":null,"endpoints":[]}])"},
      {"[" + twelve.substr(0, twelve.size() - 1) + R"(,null,null]])",
       "ERR invalid type: null, expected a sequence"},
      {list({tracker(
           R"(,"endpoints":[["e","v1","ok","0","5","1","9","1800","60","false","true"]])")}),
       "[{" + std::string(kTracker) +
           R"(,"message":null,"endpoints":[{"localEndpoint":"e",)"
           R"("protocol":"v1","status":"ok","failures":"0","seeders":"5","leechers":"1",)"
           R"("downloads":"9","nextAnnounce":"1800","minAnnounce":"60","updating":"false",)"
           R"("verified":"true","message":null}]}])"},
      {list({tracker(R"(,"endpoints":[7])")}),
       "ERR invalid type: integer `7`, expected struct Aria2BtTrackerEndpoint"},
      {list({tracker(""), tracker(""),
             tracker(R"(,"endpoints":[)" + endpoint("") + R"(,{"localEndpoint":"x"}])")}),
       "ERR missing field `protocol`"},
  });
}

// Given null, the reader of one tracker names a struct as the expected type and the reader of
// endpoints names a sequence.
TEST(Aria2BtTracker, ReadsOneTrackerAndEndpointLists) {
  auto one = read_bt_tracker_json(tracker(""));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->url, "udp://t:1");
  auto none = read_bt_tracker_json("null");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "invalid type: null, expected struct Aria2BtTracker");
  auto endpoints = read_bt_tracker_endpoint_json("null");
  ASSERT_FALSE(endpoints.has_value());
  EXPECT_EQ(endpoints.error().message, "invalid type: null, expected a sequence");
}

TEST(Aria2BtTracker, BuildsValuesWithMembersInKeyOrder) {
  EXPECT_EQ(aria2_bt_trackers_to_value({}).dump(), "[]");
  auto trackers =
      read_bt_tracker_list_json(list({tracker(R"(,"endpoints":[)" + endpoint("") + "]")}));
  // Both levels must hold before the double dereference below: the outer one says that the read
  // succeeded, the inner one that there is a list.
  ASSERT_TRUE(trackers.has_value() && trackers->has_value());
  EXPECT_EQ(aria2_bt_trackers_to_value(**trackers).dump(),
            R"([{"downloads":"9","endpoints":[{"downloads":"9","failures":"0","leechers":"1",)"
            R"("localEndpoint":"0.0.0.0:6881","message":null,"minAnnounce":"60",)"
            R"("nextAnnounce":"1800","protocol":"v1","seeders":"5","status":"ok",)"
            R"("updating":"false","verified":"true"}],"failures":"0","leechers":"1",)"
            R"("message":null,"minAnnounce":"60","nextAnnounce":"1800","seeders":"5",)"
            R"("source":"torrent","status":"working","tier":"0","updating":"false",)"
            R"("url":"udp://t:1","verified":"true"}])");
}

}  // namespace
}  // namespace kestrune::aria2::model_test
