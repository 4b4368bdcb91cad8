#include "services/config/runtime_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fixtures.h"

namespace kestrune::config {
namespace {

using nlohmann::json;

TEST(RuntimeConfigTest, EmptyObjectGivesExactlyTheDefaults) {
  auto parsed = parse_runtime_config(json::object());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, runtime_config_default());
  const auto& d = *parsed;
  EXPECT_EQ(d.locale, "auto");
  EXPECT_TRUE(d.media_select_before_download);
  EXPECT_EQ(d.media_default_format, "mp4");
  EXPECT_EQ(d.speed_schedule_from, "00:00");
  EXPECT_EQ(d.speed_schedule_to, "06:00");
  EXPECT_EQ(d.speed_schedule_days, 0);
  EXPECT_TRUE(d.task_notification);
  EXPECT_TRUE(d.notify_on_complete);
  EXPECT_TRUE(d.notify_on_start);
  EXPECT_FALSE(d.keep_awake);
  EXPECT_EQ(d.extension_api_port, 29110);
  EXPECT_FALSE(d.allow_remote_access);
}

TEST(RuntimeConfigTest, ReadsEveryKeyByItsName) {
  const json prefs = {
      {"locale", "de-DE"},
      {"mediaSelectBeforeDownload", false},
      {"mediaDefaultFormat", "mkv"},
      {"speedLimitEnabled", true},
      {"speedScheduleEnabled", true},
      {"speedScheduleFrom", "22:00"},
      {"speedScheduleTo", "7:30"},
      {"speedScheduleDays", 127},
      {"maxOverallDownloadLimit", "2M"},
      {"maxOverallUploadLimit", "512K"},
      {"traySpeedometer", true},
      {"shutdownWhenComplete", true},
      {"keepAwake", true},
      {"taskNotification", false},
      {"notifyOnComplete", false},
      {"notifyOnStart", false},
      {"extensionApiPort", 0},
      {"allowRemoteAccess", true},
      {"logLevel", "debug"},
      {"KeepAwake", "ignored"},
  };
  auto parsed = parse_runtime_config(prefs);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  RuntimeConfig expected{"de-DE", false, "mkv", true, true,  "22:00", "7:30", 127, "2M",
                         "512K",  true,  true,  true, false, false,   false,  0,   true};
  EXPECT_EQ(*parsed, expected);
}

TEST(RuntimeConfigTest, StrictTypesFailTheWholeRead) {
  struct Row {
    json prefs;
    std::optional<std::string> error;  // nothing: accepted
  };
  const Row rows[] = {
      {json{{"keepAwake", "true"}}, R"(invalid type: string "true", expected a boolean)"},
      {json{{"keepAwake", 1}}, "invalid type: integer `1`, expected a boolean"},
      {json{{"speedScheduleDays", 127}}, std::nullopt},
      {json{{"speedScheduleDays", 256}}, "invalid value: integer `256`, expected u8"},
      {json{{"speedScheduleDays", 3.0}}, "invalid type: floating point `3.0`, expected u8"},
      {json{{"speedScheduleDays", "3"}}, R"(invalid type: string "3", expected u8)"},
      {json{{"extensionApiPort", 0}}, std::nullopt},
      {json{{"extensionApiPort", 65536}}, "invalid value: integer `65536`, expected u16"},
      {json{{"extensionApiPort", -1}}, "invalid value: integer `-1`, expected u16"},
      {json{{"extensionApiPort", "29110"}}, R"(invalid type: string "29110", expected u16)"},
      {json{{"locale", nullptr}}, "invalid type: null, expected a string"},
      {json{{"locale", ""}}, std::nullopt},
      {json(nullptr), "invalid type: null, expected struct RuntimeConfig"},
      {json(true), "invalid type: boolean `true`, expected struct RuntimeConfig"},
      {json("x"), R"(invalid type: string "x", expected struct RuntimeConfig)"},
      {json(std::vector<json>(19, json(true))),
       "invalid length 19, expected struct RuntimeConfig with 18 elements"},
  };
  for (const auto& [prefs, error] : rows) {
    SCOPED_TRACE(prefs.dump());
    auto parsed = parse_runtime_config(prefs);
    if (error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), *error);
    } else {
      EXPECT_TRUE(parsed.has_value()) << parsed.error();
    }
  }
}

TEST(RuntimeConfigTest, ArrayIsReadPositionally) {
  auto parsed = parse_runtime_config(json::array({"fr", false}));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->locale, "fr");
  EXPECT_FALSE(parsed->media_select_before_download);
  EXPECT_EQ(parsed->media_default_format, "mp4");
}

class RuntimeConfigStateTest : public testing::AppTest {};

TEST_F(RuntimeConfigStateTest, RefreshReplacesWholeSnapshotAndCopiesStayIndependent) {
  const auto state = new_runtime_config_state();
  auto before = run(runtime_config_snapshot(state));
  EXPECT_EQ(before, runtime_config_default());

  auto ok =
      run(refresh_runtime_config_state(state, json{{"keepAwake", true}, {"logLevel", "debug"}}));
  ASSERT_TRUE(ok.has_value());
  auto after = run(runtime_config_snapshot(state));
  RuntimeConfig expected;
  expected.keep_awake = true;
  EXPECT_EQ(after, expected);
  EXPECT_FALSE(before.keep_awake);

  auto bad = run(refresh_runtime_config_state(state, json{{"keepAwake", "true"}, {"locale", "x"}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Failed to parse runtime config: ")) << bad.error();
  EXPECT_EQ(run(runtime_config_snapshot(state)), expected);

  // A second refresh replaces everything, including fields the first one set.
  ASSERT_TRUE(run(refresh_runtime_config_state(state, json{{"locale", "fr"}})).has_value());
  auto third = run(runtime_config_snapshot(state));
  EXPECT_EQ(third.locale, "fr");
  EXPECT_FALSE(third.keep_awake);
  EXPECT_TRUE(after.keep_awake);
}

}  // namespace
}  // namespace kestrune::config
