/*
 * Checks the JSON form of the result of adding BitTorrent peers, whose added and failed counts are
 * unsigned 64-bit JSON numbers and not strings.
 */
#include "aria2/model/peer_add.h"

#include <gtest/gtest.h>

#include "aria2/model/cases.h"

namespace kestrune::aria2::model_test {
namespace {

TEST(Aria2BtPeerAddResult, ReadsCountsAsRealNumbers) {
  // A quoted 2, a 1.0 and a null are refused by type, -1 by value; the array form gives added,
  // then failed.
  check_cases<std::optional<Aria2BtPeerAddResult>>({
      {R"({"added":2,"failed":0,"peers":["1.2.3.4:6881"]})", R"({"added":2,"failed":0})"},
      {R"({"added":"2","failed":"0"})", "ERR invalid type: string \"2\", expected u64"},
      {R"({"added":-1,"failed":0})", "ERR invalid value: integer `-1`, expected u64"},
      {R"({"added":1.0,"failed":0})", "ERR invalid type: floating point `1.0`, expected u64"},
      {R"({"added":null,"failed":0})", "ERR invalid type: null, expected u64"},
      {R"({"added":1})", "ERR missing field `failed`"},
      {"[3,4]", R"({"added":3,"failed":4})"},
  });
}

TEST(Aria2BtPeerAddResult, WritesNumbersWithoutQuotes) {
  std::string out;
  // The largest 64-bit count must survive the round trip; a double could not hold it exactly.
  write_bt_peer_add_result_json(out, {18446744073709551615u, 0});
  EXPECT_EQ(out, R"({"added":18446744073709551615,"failed":0})");
  auto back = read_bt_peer_add_result_json(out);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->added, 18446744073709551615u);
}

}  // namespace
}  // namespace kestrune::aria2::model_test
