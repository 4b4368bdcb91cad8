/*
 * Checks how the preferences object becomes a typed blocklist config. The first tests call the
 * parser directly: a missing key takes its default, an unknown key is ignored, and one value of
 * the wrong type fails the whole parse. The last test goes through the loader, which takes the
 * preferences from the config store and turns a parse failure into a store error.
 */
#include "services/bt_blocklist/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/config/store.h"
#include "support/fixtures.h"

namespace kestrune::bt_blocklist {
namespace {

using nlohmann::json;

TEST(BlocklistConfigTest, MissingKeysTakeTheirDefaults) {
  auto config = parse_bt_peer_blocklist_config(json{{"locale", "de"}, {"btPeerBlocklistX", 1}});
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_TRUE(config->enabled);
  EXPECT_EQ(config->url, kDefaultBtPeerBlocklistUrl);
  EXPECT_TRUE(config->url.empty());  // no list is followed until the user names one
  EXPECT_TRUE(config->auto_sync);
  EXPECT_EQ(config->sync_interval_hours, 24u);
  EXPECT_EQ(config->proxy, net::BlocklistProxyConfig{});
}

TEST(BlocklistConfigTest, ReadsEveryKey) {
  auto config = parse_bt_peer_blocklist_config(json{
      {"btPeerBlocklistEnabled", false},
      {"btPeerBlocklistUrl", " https://lists.example/all.txt "},
      {"btPeerBlocklistAutoSync", false},
      {"btPeerBlocklistSyncIntervalHours", 0},
      {"proxy",
       {{"mode", "manual"}, {"server", "http://127.0.0.1:3128"}, {"scope", {"update-trackers"}}}},
  });
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_FALSE(config->enabled);
  // The address keeps its surrounding blanks; the parser stores what the user entered, and the
  // cache reader trims the source later.
  EXPECT_EQ(config->url, " https://lists.example/all.txt ");
  EXPECT_FALSE(config->auto_sync);
  // Zero is a valid interval and is kept, not taken as missing and replaced by 24.
  EXPECT_EQ(config->sync_interval_hours, 0u);
  EXPECT_EQ(config->proxy.mode, "manual");
  EXPECT_EQ(config->proxy.scope, std::vector<std::string>{"update-trackers"});
}

TEST(BlocklistConfigTest, WrongTypesFail) {
  // The JSON type counts, not just the value: 24.0 is refused because the library holds it as a
  // floating-point number. An explicit null fails too, unlike a missing key. The last two rows
  // show that the top level must be an object.
  const json bad[] = {
      json{{"btPeerBlocklistSyncIntervalHours", 1.5}},
      json{{"btPeerBlocklistSyncIntervalHours", -1}},
      json{{"btPeerBlocklistSyncIntervalHours", 24.0}},
      json{{"btPeerBlocklistEnabled", "false"}},
      json{{"btPeerBlocklistEnabled", nullptr}},
      json{{"btPeerBlocklistUrl", 5}},
      json{{"proxy", {{"mode", nullptr}}}},
      json{{"proxy", "manual"}},
      json::array(),
      json("x"),
  };
  for (const auto& prefs : bad) {
    SCOPED_TRACE(prefs.dump());
    EXPECT_FALSE(parse_bt_peer_blocklist_config(prefs).has_value());
  }
}

class BlocklistConfigLoadTest : public testing::AppTest {};

TEST_F(BlocklistConfigLoadTest, LoadsFromConfigJson) {
  auto defaults = load_bt_peer_blocklist_config(*app_);
  ASSERT_TRUE(defaults.has_value());
  // Nothing has been stored yet, and that counts as all defaults, not as an error.
  EXPECT_EQ(*defaults, BtPeerBlocklistConfig{});

  auto store = config::open_store(*app_, config::kConfigStore);
  ASSERT_TRUE(store.has_value());
  (*store)->set("preferences", json{{"btPeerBlocklistSyncIntervalHours", -1}});
  auto bad = load_bt_peer_blocklist_config(*app_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), AppError::Kind::Store);
  // Checks the loader's own prefix only, since the parser's detail follows it.
  EXPECT_TRUE(bad.error().text().starts_with("Failed to parse BT peer blocklist config: "))
      << bad.error().text();
}

}  // namespace
}  // namespace kestrune::bt_blocklist
