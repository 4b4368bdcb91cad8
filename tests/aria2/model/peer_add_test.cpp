#include "aria2/model/peer_add.h"

#include <gtest/gtest.h>

#include "aria2/model/cases.h"

namespace kestrune::aria2::model_test {
namespace {

TEST(Aria2BtPeerAddResult, ReadsCountsAsRealNumbers) {
  check_cases<std::optional<Aria2BtPeerAddResult>>({
      {"null", "null"},
      {R"({"added":2,"failed":0,"peers":["1.2.3.4:6881"]})", R"({"added":2,"failed":0})"},
      {R"({"added":"2","failed":"0"})", "ERR invalid type: string \"2\", expected u64"},
      {R"({"added":-1,"failed":0})", "ERR invalid value: integer `-1`, expected u64"},
      {R"({"added":1.0,"failed":0})", "ERR invalid type: floating point `1.0`, expected u64"},
      {R"({"added":null,"failed":0})", "ERR invalid type: null, expected u64"},
      {R"({"added":1})", "ERR missing field `failed`"},
      {R"({"added":1,"added":2,"failed":0})", "ERR duplicate field `added`",
       R"({"added":2,"failed":0})"},
      {"[3,4]", R"({"added":3,"failed":4})"},
      {"[3]", "ERR invalid length 1, expected struct Aria2BtPeerAddResult with 2 elements"},
      {"[3,4,5]", "ERR trailing characters",
       "ERR invalid length 3, expected fewer elements in array"},
      {R"("ok")", "ERR invalid type: string \"ok\", expected struct Aria2BtPeerAddResult"},
  });
}

TEST(Aria2BtPeerAddResult, WritesNumbersWithoutQuotes) {
  std::string out;
  write_bt_peer_add_result_json(out, {18446744073709551615u, 0});
  EXPECT_EQ(out, R"({"added":18446744073709551615,"failed":0})");
  auto back = read_bt_peer_add_result_json(out);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->added, 18446744073709551615u);
}

}  // namespace
}  // namespace kestrune::aria2::model_test
