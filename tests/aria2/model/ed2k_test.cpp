/*
 * Checks how the ed2k record is read and written. The rows of the first test go through
 * check_cases, once as text and once as a parsed value, and their expected output is built from a
 * record in which every member is null. The second test reads whole records, then writes them as
 * the "ed2k" member of a larger object, as text and as a JSON value.
 */
#include "aria2/model/ed2k.h"

#include <gtest/gtest.h>

#include "aria2/model/cases.h"

namespace kestrune::aria2::model_test {
namespace {

using Ed2k = std::optional<Aria2Ed2kInfo>;

// Members stand in the order the record is written, and the comparison is exact. A new member
// belongs here at its place, and the 26 and 25 in the second test move with it.
constexpr std::string_view kAllAbsent =
    R"({"ed2kLink":null,"hash":null,"name":null,"length":null,"completedLength":null,)"
    R"("partHashCount":null,"aichRoot":null,"serverCount":null,"connectedServerCount":null,)"
    R"("peerCount":null,"queuedPeerCount":null,"acceptedPeerCount":null,"deadPeerCount":null,)"
    R"("lowIdPeerCount":null,"callbackWaitingPeerCount":null,"kadNodeCount":null,)"
    R"("kadRouterCount":null,"kadFirewalled":null,"kadObservedAddressCount":null,)"
    R"("searchActive":null,"searchMoreResults":null,"searchResultCount":null,)"
    R"("sharingTime":null,"uploadingPeerCount":null,"waitingUploadPeerCount":null,)"
    R"("peerCreditCount":null})";

// kAllAbsent with some members set.
std::string all_absent_with(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  // Values are raw JSON, so strings bring their own quotes: hash with "H" turns "hash":null into
  // "hash":"H". A name that is not in the text, or is given twice, makes replace throw.
  std::string out(kAllAbsent);
  for (const auto& [member, value] : members) {
    const std::string key = "\"" + std::string(member) + "\":null";
    out.replace(out.find(key), key.size(), "\"" + std::string(member) + "\":" + std::string(value));
  }
  return out;
}

TEST(Aria2Ed2kInfo, ReadsFromTextAndValues) {
  std::string array27 = "[";
  for (int i = 0; i < 27; ++i) array27 += "null,";
  array27.back() = ']';

  // An array fills the members by position and leaves the rest null. Keys match by exact case, and
  // unknown ones are ignored.
  check_cases<Ed2k>(
      {
          {"{}", kAllAbsent},
          {"[]", kAllAbsent},
          {R"(["ed2k://|file|a|1|H|/","H"])",
           all_absent_with({{"ed2kLink", R"("ed2k://|file|a|1|H|/")"}, {"hash", R"("H")"}})},
          {R"({"peerCount":5})", "ERR invalid type: integer `5`, expected a string"},
          {R"({"peerCount":"5"})", all_absent_with({{"peerCount", R"("5")"}})},
          {R"({"kadFirewalled":"true"})", "ERR invalid type: string \"true\", expected a boolean"},
          {R"({"kadFirewalled":null})", kAllAbsent},
          {R"({"searchMoreResults":false,"name":""})",
           all_absent_with({{"name", R"("")"}, {"searchMoreResults", "false"}})},
          {R"({"PeerCount":"1","ed2klink":"x","other":{"a":[{}]}})", kAllAbsent},
      },
      read_optional_aria2_ed2k_info_json, optional_aria2_ed2k_info_from_value);
}

TEST(Aria2Ed2kInfo, ReadsTheWholeRecordAndWritesTheMember) {
  auto info = read_aria2_ed2k_info_json(R"({"hash":"H","searchActive":true})");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->hash, "H");
  EXPECT_EQ(info->search_active, true);
  auto from_value = aria2_ed2k_info_from_value(nlohmann::json::parse(R"({"sharingTime":"60"})"));
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(from_value->sharing_time, "60");

  std::string text;
  record_io::ObjectWriter task(text);
  // An empty record is written as an object of nulls, a missing one as plain null.
  write_aria2_ed2k_info_json(task, Aria2Ed2kInfo{});
  write_aria2_ed2k_info_json(task, std::nullopt);
  task.close();
  EXPECT_EQ(text, R"({"ed2k":)" + std::string(kAllAbsent) + R"(,"ed2k":null})");

  nlohmann::json value = nlohmann::json::object();
  json_value_put_aria2_ed2k_info(value, *info);
  EXPECT_EQ(value["ed2k"].size(), 26u);
  // nlohmann sorts object keys, so the first differs from the text form, which starts with
  // ed2kLink.
  EXPECT_EQ(value["ed2k"].begin().key(), "acceptedPeerCount");
  EXPECT_EQ(value["ed2k"]["searchActive"], true);
  json_value_put_aria2_ed2k_info(value, std::nullopt);
  EXPECT_TRUE(value["ed2k"].is_null());
  EXPECT_EQ(aria2_ed2k_info_field_index("peerCreditCount"), 25u);
  // One past the last index, 25, means that no member matches.
  EXPECT_EQ(aria2_ed2k_info_field_index(""), 26u);
}

}  // namespace
}  // namespace kestrune::aria2::model_test
