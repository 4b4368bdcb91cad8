#include "net/proxy_bypass.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kestrune {
namespace {

using nlohmann::json;

std::string unsupported(std::string_view entry) {
  return "Unsupported proxy bypass entry: " + std::string(entry) +
         ". Use a host, domain pattern, IP, CIDR network, or *; separate entries with newlines or "
         "commas.";
}

TEST(ProxyBypassTest, NormalisesEveryEntryKind) {
  struct Row {
    std::string_view input;
    std::string_view expected;
  };
  const Row rows[] = {
      {"", ""},
      {" \n, ;\r\n\t", ""},
      {"*", "*"},
      {"a.example.com, b.example.com;c.example.com\r\na.example.com\n",
       "a.example.com,b.example.com,c.example.com"},
      {"Example.COM\nexample.com", "example.com"},
      {"10.*,10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.1.10/24", "192.168.1.0/24"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"[::1]\n::1", "::1"},
      {"[2001:0db8:0:0:0:0:0:1]", "2001:db8::1"},
      {"[[::ffff:192.168.0.1]]", "::ffff:192.168.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"10.*.*.*", "10.0.0.0/8"},
      {"172.16.*.*", "172.16.0.0/16"},
      {"192.168.1.*", "192.168.1.0/24"},
      {"010.*", "10.0.0.0/8"},
      {"+10.+0.*", "10.0.0.0/16"},
      {"*.local", "*.local"},
      {"*.Example.com", "*.example.com"},
      {"*-cdn.example.com", "*-cdn.example.com"},
      {"localhost", "localhost"},
      {"..example.com", "example.com"},
      {".example.com,example.com", "example.com"},
      {"B\xc3\xbc"
       "cher.example",
       "xn--bcher-kva.example"},
      {"\xe2\x80\x83"
       "example.com\xc2\xa0",
       "example.com"},  // Unicode white space around
      {"intranet", "intranet"},
  };
  for (const auto& [input, expected] : rows) {
    SCOPED_TRACE(input);
    auto result = parse_proxy_bypass(input);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, expected);
  }
}

TEST(ProxyBypassTest, RefusesTheFirstUnsupportedEntry) {
  struct Row {
    std::string_view input;
    std::string_view refused;
  };
  const Row rows[] = {
      {"*.*", "*.*"},
      {"10.*.1.*", "10.*.1.*"},
      {"*.1.2.3", "*.1.2.3"},
      {"1.2.3.4.*", "1.2.3.4.*"},
      {"256.*", "256.*"},
      {"example.com:8080", "example.com:8080"},
      {"http://example.com", "http://example.com"},
      {"foo_bar.example.com", "foo_bar.example.com"},
      {"127.1", "127.1"},
      {"0x7f.0.0.1", "0x7f.0.0.1"},
      {"user@example.com", "user@example.com"},
      {"example.com/path", "example.com/path"},
      {"10.0.0.0/33", "10.0.0.0/33"},
      {"...", "..."},
      {"*_x.example.com", "*_x.example.com"},
      {"ok.example.com, bad host ,also-bad:1", "bad host"},
  };
  for (const auto& [input, refused] : rows) {
    SCOPED_TRACE(input);
    auto result = parse_proxy_bypass(input);
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error(), AppError::invalid_input(unsupported(refused)));
    EXPECT_EQ(result.error().to_string(), "Invalid input: " + unsupported(refused));
  }
}

TEST(ProxyBypassTest, NormalisesEngineProxyOptions) {
  struct Row {
    json before;
    json after;  // null: fails with "no-proxy must be text"
  };
  const Row rows[] = {
      // All three proxies off: the bypass list goes off too, whatever it held.
      {{{"all-proxy", ""}, {"http-proxy", ""}, {"https-proxy", ""}, {"no-proxy", 5}},
       {{"all-proxy", ""}, {"http-proxy", ""}, {"https-proxy", ""}, {"no-proxy", ""}}},
      {{{"all-proxy", ""}, {"http-proxy", ""}, {"https-proxy", ""}},
       {{"all-proxy", ""}, {"http-proxy", ""}, {"https-proxy", ""}, {"no-proxy", ""}}},
      {{{"http-proxy", ""}, {"https-proxy", ""}, {"no-proxy", 5}}, nullptr},
      {{{"all-proxy", ""}, {"http-proxy", " "}, {"https-proxy", ""}, {"no-proxy", true}}, nullptr},
      {{{"http-proxy", ""}, {"no-proxy", "a.example.com\nb.example.com"}},
       {{"http-proxy", ""}, {"no-proxy", "a.example.com,b.example.com"}}},
      {{{"all-proxy", "http://p:3128"}, {"no-proxy", ""}, {"all-proxy-user", " u "}},
       {{"all-proxy", "http://p:3128"}, {"no-proxy", ""}, {"all-proxy-user", " u "}}},
      {{{"split", "4"}}, {{"split", "4"}}},
      {{{"no-proxy", nullptr}}, nullptr},
      {{{"no-proxy", json::array()}}, nullptr},
  };
  for (const auto& [before, after] : rows) {
    SCOPED_TRACE(before.dump());
    json options = before;
    auto result = normalize_engine_proxy_options(options);
    if (after.is_null()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), AppError::invalid_input("no-proxy must be text"));
      EXPECT_EQ(options, before);
    } else {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(options, after);
    }
  }
}

TEST(ProxyBypassTest, RefusedBypassLeavesTheOptionsUntouched) {
  json options = {{"http-proxy", "http://p:1"}, {"no-proxy", "ok.example.com\nexample.com:80"}};
  const json before = options;
  auto result = normalize_engine_proxy_options(options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), unsupported("example.com:80"));
  EXPECT_EQ(options, before);
}

}  // namespace
}  // namespace kestrune
