/*
 * Checks how the error record of a BitTorrent task is read and written, both as JSON text and as a
 * JSON value. One table of inputs and expected outputs serves both readers, and the writers are
 * compared with exact strings, so member order and explicit nulls count too.
 */
#include "aria2/model/bt_error.h"

#include <gtest/gtest.h>

#include "aria2/model/cases.h"

namespace kestrune::aria2::model_test {
namespace {

using Error = std::optional<Aria2BtError>;

TEST(Aria2BtError, ReadsFromTextAndValues) {
  // An expected text starting with ERR is a failure. With several members absent, the first in
  // record order is named: `category` in the second row, though `message` is missing too. An array
  // fills members by position, so five elements leave `operation` and `file` null. Unknown members
  // such as `detail` are skipped whole.
  check_cases<Error>(
      {
          {"{}", "ERR missing field `code`"},
          {R"({"code":"1","kind":"k"})", "ERR missing field `category`"},
          {R"({"code":"1","kind":"k","category":"c","message":"m","recoverable":"true"})",
           R"({"code":"1","kind":"k","category":"c","message":"m","recoverable":"true",)"
           R"("operation":null,"file":null})"},
          {R"({"code":"1","kind":"k","category":"c","message":"m","recoverable":true})",
           "ERR invalid type: boolean `true`, expected a string"},
          {R"({"code":"1","kind":"k","category":"c","message":"m","recoverable":"no",)"
           R"("operation":3})",
           "ERR invalid type: integer `3`, expected a string"},
          {R"({"code":"1","kind":"k","category":"c","message":"m","recoverable":"no",)"
           R"("operation":"read","file":null,"detail":{"deep":[[{"x":1}]]}})",
           R"({"code":"1","kind":"k","category":"c","message":"m","recoverable":"no",)"
           R"("operation":"read","file":null})"},
          {R"(["1","k","c","m","r"])",
           R"({"code":"1","kind":"k","category":"c","message":"m","recoverable":"r",)"
           R"("operation":null,"file":null})"},
      },
      read_aria2_bt_error_json, aria2_bt_error_from_value);
}

TEST(Aria2BtError, WritesTheErrorMember) {
  const Aria2BtError error{"2", "io", "disk", "write failed", "false", "write", "/d/a"};
  std::string out;
  record_io::ObjectWriter bt(out);
  bt.member("state", std::string("error"));
  write_aria2_bt_error_json(bt, error);
  // An empty error still writes its member, as null; the text writer appends, so `error` appears
  // twice.
  write_aria2_bt_error_json(bt, std::nullopt);
  bt.close();
  EXPECT_EQ(out, R"({"state":"error","error":{"code":"2","kind":"io","category":"disk",)"
                 R"("message":"write failed","recoverable":"false","operation":"write",)"
                 R"("file":"/d/a"},"error":null})");

  nlohmann::json value = nlohmann::json::object();
  aria2_bt_error_to_value(value, error);
  // The value form sorts its keys, hence `category` before `code`.
  EXPECT_EQ(value.dump(),
            R"({"error":{"category":"disk","code":"2","file":"/d/a","kind":"io",)"
            R"("message":"write failed","operation":"write","recoverable":"false"}})");
  aria2_bt_error_to_value(value, std::nullopt);
  EXPECT_EQ(value.dump(), R"({"error":null})");
  EXPECT_EQ(aria2_bt_error_field_index("recoverable"), 4u);
  // Names match by exact case; an unknown one yields 7, one past the last index.
  EXPECT_EQ(aria2_bt_error_field_index("Code"), 7u);
}

}  // namespace
}  // namespace kestrune::aria2::model_test
