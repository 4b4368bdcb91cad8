/*
 * Pins the two text forms of an AppError: the display line and the JSON object whose single key
 * names the variant. A table covers the variants, and separate tests check that RPC data stays out
 * of the display text and that ill-formed UTF-8 does not break serialization.
 */
#include "app/error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kestrune {
namespace {

using nlohmann::json;

// Most variants serialize to a plain string, while Rpc and TorrentInspection hold an object. An
// Rpc error made without data still writes the member, as null, and an empty text keeps the space
// after the colon, as in "IO error: ".
TEST(AppErrorTest, DisplayAndJsonFormsOfEveryVariant) {
  struct Row {
    AppError error;
    std::string display;
    json serialized;
  };
  const Row rows[] = {
      {AppError::invalid_input("x"), "Invalid input: x", json{{"InvalidInput", "x"}}},
      {AppError::conflict("x"), "Conflict: x", json{{"Conflict", "x"}}},
      {AppError::rpc(-1, "boom"), "Aria2 RPC error [-1]: boom",
       json{{"Rpc", {{"code", -1}, {"message", "boom"}, {"data", nullptr}}}}},
      {AppError::rpc(1, "m", json{{"kind", "unsupported"}}), "Aria2 RPC error [1]: m",
       json{{"Rpc", {{"code", 1}, {"message", "m"}, {"data", {{"kind", "unsupported"}}}}}}},
      {AppError::store("x"), "Store error: x", json{{"Store", "x"}}},
      {AppError::engine("x"), "Engine error: x", json{{"Engine", "x"}}},
      {AppError::io(""), "IO error: ", json{{"Io", ""}}},
      {AppError::not_found("x"), "Not found: x", json{{"NotFound", "x"}}},
      {AppError::updater("x"), "Updater error: x", json{{"Updater", "x"}}},
      {AppError::upnp("x"), "UPnP error: x", json{{"Upnp", "x"}}},
      {AppError::protocol("x"), "Protocol error: x", json{{"Protocol", "x"}}},
      {AppError::aria2("x"), "Aria2 RPC error: x", json{{"Aria2", "x"}}},
      {AppError::torrent_inspection("invalidTorrent", "bad"),
       "Torrent inspection error [invalidTorrent]: bad",
       json{{"TorrentInspection", {{"kind", "invalidTorrent"}, {"message", "bad"}}}}},
      {AppError::database("x"), "Database error: x", json{{"Database", "x"}}},
  };
  for (const auto& [error, display, serialized] : rows) {
    // Names the failing row by its expected display text.
    SCOPED_TRACE(display);
    EXPECT_EQ(format_app_error(error), display);
    EXPECT_EQ(serialize_app_error(error), serialized);
  }
}

TEST(AppErrorTest, RpcDisplayNeverIncludesData) {
  auto e = AppError::rpc(7, "msg", json{{"secret", "s3"}});
  EXPECT_EQ(e.to_string().find("s3"), std::string::npos);
}

// By default nlohmann::json throws when it dumps a string that is not UTF-8, so the bytes have to
// be replaced first. Both 0xFF and 0xFE turn into a U+FFFD of their own, and the text around them
// stays.
TEST(AppErrorTest, InvalidUtf8InATextKeepsTheErrorShape) {
  // A damaged file's parse error quotes the raw bytes it met.
  auto out = serialize_app_error(AppError::store(std::string("bad \xff\xfe byte", 11)));
  EXPECT_EQ(out, json({{"Store", "bad \xEF\xBF\xBD\xEF\xBF\xBD byte"}}));
  // 0xC3 opens a two-byte sequence that is cut off here, so it becomes one U+FFFD; code and data
  // pass through unchanged.
  out = serialize_app_error(AppError::rpc(1, std::string("\xc3", 1), json{{"k", "v"}}));
  EXPECT_EQ(out,
            json({{"Rpc", {{"code", 1}, {"message", "\xEF\xBF\xBD"}, {"data", {{"k", "v"}}}}}}));
}

}  // namespace
}  // namespace kestrune
