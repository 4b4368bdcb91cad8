// Decisions of the block-list update that need no network: when a list is
// due, which proxy the download uses, which addresses are accepted.

#include "services/bt_blocklist/update.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrune::bt_blocklist {
namespace {

constexpr std::uint64_t kHour = 3'600'000;

TEST(BlocklistUpdateDue, Table) {
  const std::uint64_t now = 1'000 * kHour;
  const std::string url = "https://lists.example/combine/all.txt";
  struct Case {
    const char* name;
    bool bundled;
    std::string source;
    std::string configured;
    std::uint64_t hours;
    std::uint64_t modified;
    bool due;
  };
  const std::vector<Case> cases = {
      {"shipped snapshot always", true, url, url, 24, now, true},
      {"no address: the shipped snapshot stays", true, "", "", 24, now, false},
      {"no address any more: nothing is fetched", false, url, " ", 24, now - 48 * kHour, false},
      {"other url", false, url, "https://other.example/l", 24, now, true},
      {"blanks around the url do not count", false, url, "  " + url + "\t", 24, now, false},
      {"23 hours old", false, url, url, 24, now - 23 * kHour, false},
      {"24 hours old", false, url, url, 24, now - 24 * kHour, true},
      {"interval 0 never by age", false, url, url, 0, 1, false},
      {"unknown age", false, url, url, 24, 0, false},
      {"modified in the future", false, url, url, 24, now + kHour, false},
      {"huge interval does not overflow", false, url, url,
       std::numeric_limits<std::uint64_t>::max(), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BtPeerBlocklistStatus status;
    status.bundled = c.bundled;
    status.source = c.source;
    status.modified = c.modified;
    BtPeerBlocklistConfig config;
    config.url = c.configured;
    config.sync_interval_hours = c.hours;
    EXPECT_EQ(bt_peer_blocklist_update_due(status, config, now), c.due);
  }
}

TEST(BlocklistProxyUrl, Table) {
  struct Case {
    const char* name;
    net::BlocklistProxyConfig proxy;
    std::optional<std::string> url;
  };
  const std::vector<std::string> scope = {"update-trackers"};
  const std::vector<Case> cases = {
      {"manual with scope", {"manual", " http://proxy:3128 ", "", "", scope}, "http://proxy:3128/"},
      {"scope lacks update-trackers",
       {"manual", "http://proxy:3128", "", "", {"other"}},
       std::nullopt},
      {"not manual", {"system", "http://proxy:3128", "", "", scope}, std::nullopt},
      {"blank server", {"manual", "  ", "", "", scope}, std::nullopt},
      {"server without scheme", {"manual", "10.0.0.1:3128", "", "", scope}, std::nullopt},
      {"credentials percent-encoded",
       {"manual", "socks5://gate:1080", " al ice ", "p@ss", scope},
       "socks5://al%20ice:p%40ss@gate:1080"},
  };
  for (const auto& [name, proxy, url] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bt_peer_blocklist_proxy_url(proxy), url);
  }
}

TEST(BlocklistUrl, OnlyHttpAndHttpsAreAccepted) {
  EXPECT_TRUE(validate_bt_peer_blocklist_url(" HTTPS://lists.example/all.txt ").has_value());
  auto ftp = validate_bt_peer_blocklist_url("ftp://lists.example/all.txt");
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error(), AppError::io("BT peer blocklist URL must use HTTP or HTTPS"));
  auto relative = validate_bt_peer_blocklist_url("all.txt");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(),
            AppError::io("Invalid BT peer blocklist URL: relative URL without a base"));
}

}  // namespace
}  // namespace kestrune::bt_blocklist
