#include "net/proxy_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kestrune::net {
namespace {

using nlohmann::json;

TEST(ProxySettingsTest, ResolvesTheOneProxyUrl) {
  struct Row {
    std::optional<std::string_view> text;
    std::optional<std::string_view> proxy;  // href, none: no proxy
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\xe3\x80\x80 ", std::nullopt},
      {"host:3128", "http://host:3128/"},
      {"192.168.1.1:3128", "http://192.168.1.1:3128/"},
      {"  http://proxy.example:8080  ", "http://proxy.example:8080/"},
      {"http://proxy.example", "http://proxy.example/"},
      {"https://proxy.example:443", "https://proxy.example/"},
      {"socks5://proxy.example", "socks5://proxy.example:1080"},
      {"socks5h://proxy.example", "socks5h://proxy.example:1080"},
      {"socks4://10.0.0.1", "socks4://10.0.0.1:1080"},
      {"socks4a://proxy", "socks4a://proxy:1080"},
      {"socks5://proxy.example:9050", "socks5://proxy.example:9050"},
      {"SOCKS5://u:p@proxy", "socks5://u:p@proxy:1080"},
      {"http://user:pw@proxy:3128", "http://user:pw@proxy:3128/"},
      {"proxy host:3128", std::nullopt},
      {"http://proxy host:3128", std::nullopt},
      {"http://proxy:99999", std::nullopt},
  };
  for (const auto& [text, proxy] : rows) {
    SCOPED_TRACE(text.value_or("<none>"));
    auto url = resolve_proxy_url(text, "test");
    ASSERT_EQ(url.has_value(), proxy.has_value());
    if (url) {
      EXPECT_EQ(url->href(), *proxy);
    }
    auto builder = build_proxied_http_client({.max_redirects = 5}, text, "test");
    EXPECT_EQ(builder.proxy, url);
    EXPECT_EQ(builder.max_redirects, 5u);
  }
}

TEST(ProxySettingsTest, SummarisesUrlsWithoutTheirSecrets) {
  struct Row {
    std::string_view url;
    std::string_view summary;
  };
  const Row rows[] = {
      {"MAGNET:?XT=URN:BTIH:ABC", "scheme=magnet length=23"},
      {"ed2k://|file|a.iso|1|abc|/", "scheme=ed2k length=26"},
      {"Thunder://QUFodHRw", "scheme=thunder length=18"},
      {"https://user:pw@cdn.example.com:8443/dir/File.ISO?token=secret#frag",
       "scheme=https host=cdn.example.com ext=iso has_query=true length=67"},
      {"https://cdn.example.com/",
       "scheme=https host=cdn.example.com ext=none has_query=false length=24"},
      {"https://cdn.example.com/a.tar.gz?",
       "scheme=https host=cdn.example.com ext=gz has_query=true length=33"},
      {"https://cdn.example.com/a.0123456789abcdefg",
       "scheme=https host=cdn.example.com ext=none has_query=false length=43"},
      {"https://cdn.example.com/a.0123456789abcdef",
       "scheme=https host=cdn.example.com ext=0123456789abcdef has_query=false length=42"},
      {"https://cdn.example.com/a.",
       "scheme=https host=cdn.example.com ext=none has_query=false length=26"},
      {"http://[::1]:6800/jsonrpc", "scheme=http host=[::1] ext=none has_query=false length=25"},
      {"file:///home/user/a.txt", "scheme=file host=none ext=txt has_query=false length=23"},
      {"mailto:a@b.example", "scheme=mailto host=none ext=none has_query=false length=18"},
      {"File.ISO", "parseable=false length=8"},
      {"", "parseable=false length=0"},
  };
  for (const auto& [url, summary] : rows) {
    SCOPED_TRACE(url);
    EXPECT_EQ(summarize_url_for_log(url), summary);
  }
}

TEST(ProxySettingsTest, ReadsTheProxyObject) {
  auto full = deserialize_proxy_settings(json{{"mode", "manual"},
                                              {"server", " http://p:1 "},
                                              {"username", "u"},
                                              {"password", " pw "},
                                              {"scope", {"update-trackers"}},
                                              {"bypass", "ignored"}});
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(*full,
            (BlocklistProxyConfig{"manual", " http://p:1 ", "u", " pw ", {"update-trackers"}}));

  auto empty = deserialize_proxy_settings(json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, BlocklistProxyConfig{});

  auto null_mode = deserialize_proxy_settings(json{{"mode", nullptr}});
  ASSERT_FALSE(null_mode);
  EXPECT_EQ(null_mode.error().display(), "invalid type: null, expected a string");
  auto bad_scope = deserialize_proxy_settings(json{{"scope", "update-trackers"}});
  ASSERT_FALSE(bad_scope);

  // Through the text reader a repeated key is refused as well.
  auto twice =
      kestrune::record_io::read_text<BlocklistProxyConfig>(R"({"mode":"manual","mode":"none"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("duplicate field `mode`"), std::string::npos)
      << twice.error().display();
}

}  // namespace
}  // namespace kestrune::net
