#include "net/ip.h"

#include <gtest/gtest.h>

namespace kestrune::net {
namespace {

TEST(IpTest, ParsesAddressesInStandardNotation) {
  struct Row {
    std::string_view input;
    std::optional<std::string_view> canonical;  // none: refused
  };
  const Row rows[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.0.0.1", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"127.1", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"2001:0db8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"FE80::ABCD", "fe80::abcd"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:201", "::ffff:192.0.2.1"},
      {"0:0:0:0:0:ffff:c000:201", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"[::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1::2::3", std::nullopt},
      {"12345::", std::nullopt},
      {"::ffff:192.0.2.01", std::nullopt},
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [input, canonical] : rows) {
    SCOPED_TRACE(input);
    auto ip = parse_ip_address(input);
    if (canonical) {
      ASSERT_TRUE(ip) << ip.error();
      EXPECT_EQ(ip->to_string(), *canonical);
      // The canonical text reads back as the same address.
      EXPECT_EQ(parse_ip_address(*canonical), *ip);
    } else {
      ASSERT_FALSE(ip);
      EXPECT_EQ(ip.error(), "invalid IP address syntax");
    }
  }
}

TEST(IpTest, ParsesNetworksAndClearsHostBits) {
  struct Row {
    std::string_view input;
    std::optional<std::string_view> network;
  };
  const Row rows[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},    {"192.168.1.10/24", "192.168.1.0/24"},
      {"010.1.0.0/16", "10.1.0.0/16"}, {"192.0.2.1/32", "192.0.2.1/32"},
      {"1.2.3.4/0", "0.0.0.0/0"},      {"2001:db8::1/32", "2001:db8::/32"},
      {"::1/128", "::1/128"},          {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
      {"fe80::1/10", "fe80::/10"},     {"1.2.3.4/33", std::nullopt},
      {"::/129", std::nullopt},        {"1.2.3.4/", std::nullopt},
      {"1.2.3.4/+8", std::nullopt},    {"1.2.3.4/0008", std::nullopt},
      {"1.2.3.4", std::nullopt},       {"1.2.3.4/8/8", std::nullopt},
      {"0001.2.3.4/8", std::nullopt},  {"[::1]/128", std::nullopt},
      {" 10.0.0.0/8", std::nullopt},
  };
  for (const auto& [input, network] : rows) {
    SCOPED_TRACE(input);
    auto net = parse_ip_network(input);
    if (network) {
      ASSERT_TRUE(net);
      EXPECT_EQ(net->network().to_string(), *network);
    } else {
      ASSERT_FALSE(net);
      EXPECT_EQ(net.error(), "invalid IP address syntax");
    }
  }
}

TEST(IpTest, NetworksContainTheirAddresses) {
  auto v4 = *parse_ip_network("10.0.0.0/8");
  EXPECT_TRUE(v4.contains(*parse_ipv4("10.255.1.2")));
  EXPECT_FALSE(v4.contains(*parse_ipv4("11.0.0.0")));
  EXPECT_FALSE(v4.contains(*parse_ipv6("::ffff:10.0.0.1")));
  auto v6 = *parse_ip_network("2001:db8::/32");
  EXPECT_TRUE(v6.contains(*parse_ipv6("2001:db8:ffff::1")));
  EXPECT_FALSE(v6.contains(*parse_ipv6("2001:db9::")));
  EXPECT_TRUE(parse_ip_network("0.0.0.0/0")->contains(*parse_ipv4("8.8.8.8")));

  EXPECT_TRUE(parse_ipv4("127.0.0.53")->is_loopback());
  EXPECT_TRUE(parse_ipv6("::1")->is_loopback());
  EXPECT_FALSE(parse_ipv6("::2")->is_loopback());
  EXPECT_TRUE(parse_ipv6("::")->is_unspecified());
  EXPECT_EQ(parse_ipv6("::ffff:1.2.3.4")->ipv4_mapped(), IpAddress::v4(1, 2, 3, 4));
  EXPECT_EQ(IpAddress::v4(0x7f000001).to_string(), "127.0.0.1");
}

}  // namespace
}  // namespace kestrune::net
