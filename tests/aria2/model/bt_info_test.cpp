/*
 * Checks the BitTorrent part of a task, from reading JSON text or a JSON value to writing both
 * forms again. The read cases compare against the text of an all-default record with a single
 * member swapped, so each row shows just what its input changes. The write test fills a few
 * members and expects all 28 in the output, in record order for text and in key order for the
 * value.
 */
#include "aria2/model/bt_info.h"

#include <gtest/gtest.h>

#include "aria2/model/cases.h"

namespace kestrune::aria2::model_test {
namespace {

using Bt = std::optional<Aria2BtInfo>;

// The object an all-default record is written as: every member null but `webSeeds`.
constexpr std::string_view kEmpty =
    R"({"info":null,"announceList":null,"magnetLink":null,"creationDate":null,"comment":null,)"
    R"("mode":null,"privateTorrent":null,"state":null,"fileSelectionState":null,"error":null,)"
    R"("infoHashV1":null,"infoHashV2":null,"currentTracker":null,"numPeers":null,)"
    R"("connectingPeers":null,"handshakingPeers":null,"numSeeds":null,"progress":null,)"
    R"("availability":null,"failedLength":null,"redundantLength":null,"activeTime":null,)"
    R"("finishedTime":null,"connectCandidates":null,"uploadingPeers":null,"webSeeds":[],)"
    R"("numComplete":null,"numIncomplete":null})";

// kEmpty with one member replaced.
std::string empty_with(std::string_view member, std::string_view value) {
  std::string out(kEmpty);
  // The quotes and the colon make the match exact: `"info":` cannot hit `"infoHashV1":`. The
  // member must be one that kEmpty holds, since the result of find is used unchecked.
  const std::string key = "\"" + std::string(member) + "\":";
  const std::size_t at = out.find(key) + key.size();
  // The old value ends at the next comma, or at the closing brace for the last member. For
  // creationDate, `at` is on the n of null and `end` on the comma behind it, so four characters
  // are replaced. A list is searched from its closing bracket, so that a comma inside it could not
  // end the value early.
  const std::size_t end = out.find_first_of(",}", out[at] == '[' ? out.find(']', at) : at);
  out.replace(at, end - at, value);
  return out;
}

TEST(Aria2BtInfo, ReadsFromTextAndValues) {
  std::string full_array = "[";
  // One element per member, by position. Index 25 is `webSeeds`, the one member that refuses null,
  // so it gets an empty list.
  for (int i = 0; i < 28; ++i) full_array += i == 25 ? "[]," : "null,";
  // Turns the comma after the last element into the closing bracket.
  full_array.back() = ']';

  // Absent members take their defaults, and an array shorter than the record does the same for its
  // tail. `creationDate` takes whole numbers up to 18446744073709551615, the largest u64; 1e9 is
  // refused because it parses as floating point, whole or not, while a negative integer becomes
  // null. The counters are strings, so a bare 5 fails. Errors from the nested `info` and `error`
  // records surface unchanged, and unknown members are skipped at any depth, including `Name`,
  // which differs from `name` by case.
  check_cases<Bt>(
      {
          {"{}", kEmpty},
          {"[]", kEmpty},
          {R"([{"name":"ubuntu.iso"}])", empty_with("info", R"({"name":"ubuntu.iso"})")},
          {full_array, kEmpty},
          {R"({"webSeeds":null})", "ERR invalid type: null, expected a sequence"},
          {R"({"webSeeds":["http://s/a"]})", empty_with("webSeeds", R"(["http://s/a"])")},
          {R"({"creationDate":"1700000000"})",
           "ERR invalid type: string \"1700000000\", expected u64"},
          {R"({"creationDate":1.5})", "ERR invalid type: floating point `1.5`, expected u64"},
          {R"({"creationDate":1e9})", "ERR invalid type: floating point `1e+09`, expected u64"},
          {R"({"creationDate":18446744073709551615})",
           empty_with("creationDate", "18446744073709551615")},
          {R"({"creationDate":0})", empty_with("creationDate", "0")},
          // Some torrents make the engine send a negative date: no date, not a failed task.
          {R"({"creationDate":-5})", kEmpty},
          {R"({"creationDate":-1})", kEmpty},
          {R"({"creationDate":null})", kEmpty},
          {R"({"numPeers":5})", "ERR invalid type: integer `5`, expected a string"},
          {R"({"info":{}})", "ERR missing field `name`"},
          {R"({"info":["n"]})", empty_with("info", R"({"name":"n"})")},
          {R"({"info":{"name":null}})", "ERR invalid type: null, expected a string"},
          {R"({"info":{"name":"n","pieces":[1,2],"Name":"x"}})",
           empty_with("info", R"({"name":"n"})")},
          {R"({"announceList":[[],["udp://t:1"]]})",
           empty_with("announceList", R"([[],["udp://t:1"]])")},
          {R"({"announceList":[null]})", "ERR invalid type: null, expected a sequence"},
          {R"({"announceList":[]})", empty_with("announceList", "[]")},
          {R"({"error":{"code":"1","kind":"k","category":"c","message":"m","recoverable":"r"}})",
           empty_with("error",
                      R"({"code":"1","kind":"k","category":"c","message":"m","recoverable":"r",)"
                      R"("operation":null,"file":null})")},
          {R"({"error":{}})", "ERR missing field `code`"},
          {R"({"engineOnly":{"x":[1]},"peers":[[["deep"]]]})", kEmpty},
      },
      read_optional_aria2_bt_info_json, optional_aria2_bt_info_from_value);
}

TEST(Aria2BtInfo, ReadsTheWholeRecordAndItsName) {
  auto bt = read_aria2_bt_info_json(R"({"mode":"multi"})");
  ASSERT_TRUE(bt.has_value());
  EXPECT_EQ(bt->mode, "multi");
  auto from_value = aria2_bt_info_from_value(nlohmann::json::parse(R"({"comment":"c"})"));
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(from_value->comment, "c");
  // This reader wants a record, so null is an error here, whereas the optional reader in the table
  // above takes null members and the name reader below takes null itself.
  auto null_bt = read_aria2_bt_info_json("null");
  ASSERT_FALSE(null_bt.has_value());
  EXPECT_EQ(null_bt.error().message, "invalid type: null, expected struct Aria2BtInfo");

  auto name = read_optional_aria2_bt_name_json("null");
  ASSERT_TRUE(name.has_value());
  // Two layers: the outer one says the read succeeded, the inner one that the text was null.
  EXPECT_FALSE(name->has_value());
  auto name_value = optional_aria2_bt_name_from_value(nlohmann::json::parse(R"(["x"])"));
  ASSERT_TRUE(name_value.has_value());
  // A one-element array fills `name` by position, as in the larger records.
  EXPECT_EQ((*name_value)->name, "x");
  EXPECT_EQ(aria2_bt_info_field_index("info"), 0u);
  EXPECT_EQ(aria2_bt_info_field_index("numIncomplete"), 27u);
  // Case matters here too. 28 is the number of members, one past the last index, and stands for an
  // unknown name.
  EXPECT_EQ(aria2_bt_info_field_index("numincomplete"), 28u);
}

TEST(Aria2BtInfo, WritesAllMembersAsTextAndValue) {
  Aria2BtInfo bt;
  bt.info = Aria2BtName{"debian.iso"};
  // The empty second tier must survive as [] and not be dropped.
  bt.announce_list = {{"http://t/announce"}, {}};
  bt.creation_date = 1700000000;
  bt.mode = "single";
  // Peer counts are held as text and keep their quotes in the output, unlike the creation date,
  // which is written as a number.
  bt.num_peers = "3";
  bt.web_seeds = {"http://seed/a"};

  std::string text;
  record_io::ObjectWriter task(text);
  write_aria2_bt_info_json(task, bt);
  // Without a record the member is still written, as null. The text writer does not look for
  // earlier members, so the key stands twice in the expected text.
  write_aria2_bt_info_json(task, std::nullopt);
  // Ends the object, so it has to come before the comparison with the complete text.
  task.close();
  EXPECT_EQ(
      text,
      R"({"bittorrent":{"info":{"name":"debian.iso"},"announceList":[["http://t/announce"],[]],)"
      R"("magnetLink":null,"creationDate":1700000000,"comment":null,"mode":"single",)"
      R"("privateTorrent":null,"state":null,"fileSelectionState":null,"error":null,)"
      R"("infoHashV1":null,"infoHashV2":null,"currentTracker":null,"numPeers":"3",)"
      R"("connectingPeers":null,"handshakingPeers":null,"numSeeds":null,"progress":null,)"
      R"("availability":null,"failedLength":null,"redundantLength":null,"activeTime":null,)"
      R"("finishedTime":null,"connectCandidates":null,"uploadingPeers":null,)"
      R"("webSeeds":["http://seed/a"],"numComplete":null,"numIncomplete":null},)"
      R"("bittorrent":null})");

  nlohmann::json value = nlohmann::json::object();
  json_value_put_aria2_bt_info(value, bt);
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys in a sorted map, so this loop yields them in byte order
  // whatever order they were put in.
  for (const auto& [k, v] : value["bittorrent"].items()) keys.push_back(k);
  const std::vector<std::string> sorted = {"activeTime",
                                           "announceList",
                                           "availability",
                                           "comment",
                                           "connectCandidates",
                                           "connectingPeers",
                                           "creationDate",
                                           "currentTracker",
                                           "error",
                                           "failedLength",
                                           "fileSelectionState",
                                           "finishedTime",
                                           "handshakingPeers",
                                           "info",
                                           "infoHashV1",
                                           "infoHashV2",
                                           "magnetLink",
                                           "mode",
                                           "numComplete",
                                           "numIncomplete",
                                           "numPeers",
                                           "numSeeds",
                                           "privateTorrent",
                                           "progress",
                                           "redundantLength",
                                           "state",
                                           "uploadingPeers",
                                           "webSeeds"};
  // Comparing the whole list catches a missing member, an extra one and a misspelt one alike.
  EXPECT_EQ(keys, sorted);
  EXPECT_EQ(value["bittorrent"]["creationDate"], 1700000000u);
  EXPECT_EQ(value["bittorrent"]["info"].dump(), R"({"name":"debian.iso"})");
  EXPECT_TRUE(value["bittorrent"]["error"].is_null());
  // Putting into the same object again replaces the old member, so one key remains, unlike in the
  // text form.
  json_value_put_aria2_bt_info(value, std::nullopt);
  EXPECT_EQ(value.dump(), R"({"bittorrent":null})");
}

}  // namespace
}  // namespace kestrune::aria2::model_test
