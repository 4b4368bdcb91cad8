#include "services/config/preferences.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/config/store.h"
#include "support/fixtures.h"

namespace kestrune::config {
namespace {

using nlohmann::json;

TEST(PortValueTest, AcceptsIntegersAndPlainDigitTextsUpTo65535) {
  struct Row {
    json value;
    std::optional<std::uint16_t> port;
  };
  const Row rows[] = {
      {6800, 6800},
      {"6800", 6800},
      {"+6800", 6800},
      {0, 0},
      {"0", 0},
      {"00080", 80},
      {65535, 65535},
      {"65535", 65535},
      {"6800 ", std::nullopt},
      {" 6800", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"70000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0x10", std::nullopt},
      {70000, std::nullopt},
      {-5, std::nullopt},
      {6800.5, std::nullopt},
      {6800.0, std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({6800}), std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& [value, port] : rows) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(parse_port_value(value), port);
    EXPECT_EQ(read_port_value(json{{"rpcListenPort", value}}, "rpcListenPort", 29100),
              port.value_or(29100));
  }
  EXPECT_EQ(read_port_value(json::array(), "rpcListenPort", 29100), 29100);
  EXPECT_EQ(read_port_value(json::object(), "rpcListenPort", 29100), 29100);
}

class PreferencesTest : public testing::AppTest {
 protected:
  fs::path data_dir() const { return shell_->paths().app_data_dir; }
  void write_config(const json& doc) {
    testing::write_file(data_dir() / "config.json", doc.dump());
  }
  std::shared_ptr<ConfigStore> open(std::string_view name) {
    auto store = open_store(*app_, name);
    EXPECT_TRUE(store.has_value());
    return *store;
  }
};

TEST_F(PreferencesTest, WithoutConfigFileReadersGiveDefaults) {
  EXPECT_FALSE(read_bool_preference(*app_, "minimizeToTrayOnClose"));
  auto rpc = read_rpc_settings(*app_);
  ASSERT_TRUE(rpc.has_value());
  EXPECT_EQ(*rpc, (RpcSettings{29100, ""}));
}

TEST_F(PreferencesTest, BoolPreferenceIsTrueOnlyForJsonTrue) {
  write_config(
      json{{"preferences", {{"a", true}, {"b", "true"}, {"c", 1}, {"d", false}, {"e", nullptr}}}});
  EXPECT_TRUE(read_bool_preference(*app_, "a"));
  for (const char* key : {"b", "c", "d", "e", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(read_bool_preference(*app_, key));
  }
}

TEST_F(PreferencesTest, PreferencesOfAnotherTypeReadAsAbsent) {
  write_config(json{{"preferences", json::array({true})}});
  EXPECT_FALSE(read_bool_preference(*app_, "0"));
  auto rpc = read_rpc_settings(*app_);
  ASSERT_TRUE(rpc.has_value());
  EXPECT_EQ(*rpc, (RpcSettings{29100, ""}));
  auto prefs = preferences_store(*open(kConfigStore));
  ASSERT_TRUE(prefs.has_value());
  EXPECT_TRUE(prefs->is_array());
}

TEST_F(PreferencesTest, RpcSettingsReadPortAndTextSecret) {
  struct Row {
    json prefs;
    RpcSettings expected;
  };
  const Row rows[] = {
      {json{{"rpcListenPort", "+6800"}, {"rpcSecret", "s3cret"}}, {6800, "s3cret"}},
      {json{{"rpcListenPort", 70000}, {"rpcSecret", 42}}, {29100, ""}},
      // Port 0 is no port a client can reach: the default.
      {json{{"rpcListenPort", 0}}, {29100, ""}},
  };
  for (const auto& [prefs, expected] : rows) {
    SCOPED_TRACE(prefs.dump());
    open(kConfigStore)->set("preferences", prefs);
    auto rpc = read_rpc_settings(*app_);
    ASSERT_TRUE(rpc.has_value());
    EXPECT_EQ(*rpc, expected);
  }
}

TEST_F(PreferencesTest, UnreadableConfigFailsRpcSettings) {
  fs::create_directories(data_dir() / "config.json");
  auto rpc = read_rpc_settings(*app_);
  ASSERT_FALSE(rpc.has_value());
  EXPECT_EQ(rpc.error().kind(), AppError::Kind::Store);
  EXPECT_TRUE(rpc.error().text().starts_with("Failed to open config.json: ")) << rpc.error().text();
  EXPECT_FALSE(read_bool_preference(*app_, "keepAwake"));
}

TEST_F(PreferencesTest, SystemConfigKeepsHotReloadableCatalogueOptionsAsText) {
  testing::write_file(data_dir() / "system.json", R"({
    "max-overall-download-limit": 0, "dir": "/tmp", "rpc-listen-port": "29100",
    "pause": true, "split": "5", "seed-time": null})");
  auto system = read_system_config(*app_);
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(*system, (json{{"dir", "/tmp"}, {"max-overall-download-limit", "0"}}));
  EXPECT_EQ(system->dump(), R"({"dir":"/tmp","max-overall-download-limit":"0"})");

  open(kSystemStore)->clear();
  open(kSystemStore)->set("max-download-limit", 1048576);
  open(kSystemStore)->set("seed-ratio", 1.5);
  open(kSystemStore)->set("continue", false);
  open(kSystemStore)->set("header", json::array({"a"}));
  system = read_system_config(*app_);
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(
      *system,
      (json{{"continue", "false"}, {"max-download-limit", "1048576"}, {"seed-ratio", "1.5"}}));

  // Keep sharing forces the ratio to 0 and drops a user seed time, as the
  // engine's configuration file has it.
  open(kSystemStore)->clear();
  open(kSystemStore)->set("keep-sharing", true);
  open(kSystemStore)->set("seed-ratio", 2.0);
  open(kSystemStore)->set("seed-time", 60);
  system = read_system_config(*app_);
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(*system, (json{{"seed-ratio", "0"}}));
}

TEST_F(PreferencesTest, SavePortPreferencesWritesBothStores) {
  auto config = open(kConfigStore);
  auto system = open(kSystemStore);
  system->set("dir", "/data");
  json prefs = {{"autoChangeConflictingPorts", false}, {"locale", "de"}, {"listenPort", 1}};
  ASSERT_TRUE(
      save_port_preferences(*config, *system, prefs, PortValues{29100, 29110, 29121, 29140, 29150})
          .has_value());
  const json expected_prefs = {
      {"autoChangeConflictingPorts", true}, {"locale", "de"},      {"rpcListenPort", 29100},
      {"extensionApiPort", 29110},          {"listenPort", 29121}, {"ed2kListenPort", 29140},
      {"ed2kUdpListenPort", 29150}};
  EXPECT_EQ(prefs, expected_prefs);
  const auto on_disk = json::parse(testing::read_file(data_dir() / "config.json"));
  EXPECT_EQ(on_disk.at("preferences"), expected_prefs);
  EXPECT_EQ(json::parse(testing::read_file(data_dir() / "system.json")),
            (json{{"dir", "/data"},
                  {"rpc-listen-port", "29100"},
                  {"listen-port", "29121"},
                  {"ed2k-listen-port", "29140"},
                  {"ed2k-udp-listen-port", "29150"}}));
}

TEST_F(PreferencesTest, SavePortPreferencesNeedsAnObject) {
  auto config = open(kConfigStore);
  auto system = open(kSystemStore);
  json prefs = json::array();
  auto saved = save_port_preferences(*config, *system, prefs, PortValues{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), AppError::store("preferences must be an object"));
  EXPECT_FALSE(config->has("preferences"));
  EXPECT_EQ(system->size(), 0u);
}

TEST_F(PreferencesTest, FailedConfigSaveLeavesSystemUntouched) {
  auto config = open(kConfigStore);
  auto system = open(kSystemStore);
  // A directory where config.json belongs makes its save fail.
  fs::create_directories(data_dir() / "config.json" / "x");
  json prefs = json::object();
  auto saved = save_port_preferences(*config, *system, prefs, PortValues{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().text().starts_with("Failed to save config.json: "))
      << saved.error().text();
  EXPECT_TRUE(config->has("preferences"));
  EXPECT_EQ(system->size(), 0u);
}

}  // namespace
}  // namespace kestrune::config
