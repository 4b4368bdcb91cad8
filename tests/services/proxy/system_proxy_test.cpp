// System proxy detection: environment tables and a fake `gsettings` program.

#include "services/proxy/system_proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "support/captured_log.h"
#include "support/fixtures.h"

namespace kestrune::proxy {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

class SystemProxyTest : public testing::SandboxTest {
 protected:
  // A gsettings stand-in that answers each "schema key" from a table and
  // fails (exit 1) for anything else.
  SystemProxySources sources(Env env, const std::map<std::string, std::string>& keys = {}) {
    std::string script = "#!/bin/sh\ncase \"$2 $3\" in\n";
    for (const auto& [k, v] : keys) script += "  \"" + k + "\") printf '%s\\n' \"" + v + "\" ;;\n";
    script += "  *) exit 1 ;;\nesac\n";
    return sources_with_script(std::move(env), script);
  }
  SystemProxySources sources_with_script(Env env, const std::string& script) {
    const fs::path program = tmp_.path() / "gsettings";
    testing::write_file(program, script);
    ::chmod(program.c_str(), 0755);
    SystemProxySources s;
    s.getenv = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.gsettings_program = program.string();
    s.gsettings_timeout = std::chrono::milliseconds(3000);
    return s;
  }
};

TEST_F(SystemProxyTest, EnvironmentVariablesDecideBeforeTheDesktop) {
  const std::map<std::string, std::string> manual = {{"org.gnome.system.proxy mode", "'manual'"},
                                                     {"org.gnome.system.proxy.http host", "'desk'"},
                                                     {"org.gnome.system.proxy.http port", "8080"}};
  struct Case {
    const char* name;
    Env env;
    std::string server;
    bool socks;
    std::string bypass;
  };
  const std::vector<Case> cases = {
      {"upper case used when lower is blank",
       {{"http_proxy", "  "}, {"HTTP_PROXY", "http://up:1"}},
       "http://up:1",
       false,
       ""},
      {"http_proxy wins over https_proxy",
       {{"http_proxy", "http://a:1"}, {"https_proxy", "http://b:2"}},
       "http://a:1",
       false,
       ""},
      {"https_proxy alone", {{"https_proxy", "http://b:2"}}, "http://b:2", false, ""},
      {"SOCKS5 in capitals is socks",
       {{"http_proxy", "SOCKS5://s:1080"}},
       "SOCKS5://s:1080",
       true,
       ""},
      {"sock5 is not socks", {{"http_proxy", "sock5://s:1080"}}, "sock5://s:1080", false, ""},
      {"no_proxy deduplicated",
       {{"http_proxy", "http://a:1"}, {"no_proxy", ".example.com,example.com"}},
       "http://a:1",
       false,
       "example.com"},
  };
  for (const auto& [name, env, server, socks, bypass] : cases) {
    SCOPED_TRACE(name);
    auto info = get_system_proxy(sources(env, manual));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->server, server);
    EXPECT_EQ(info->is_socks, socks);
    EXPECT_EQ(info->bypass, bypass);
  }
}

TEST_F(SystemProxyTest, DesktopSettingsGiveHttpOrSocksProxy) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> keys;
    std::optional<SystemProxyInfo> expected;
  };
  const std::vector<Case> cases = {
      {"http host with port 0",
       {{"org.gnome.system.proxy mode", "'manual'"},
        {"org.gnome.system.proxy.http host", "'proxy'"},
        {"org.gnome.system.proxy.http port", "0"},
        {"org.gnome.system.proxy ignore-hosts", "@as []"}},
       SystemProxyInfo{"http://proxy", "", false, {}}},
      {"ignore list sorted into supported and unsupported",
       {{"org.gnome.system.proxy mode", "'manual'"},
        {"org.gnome.system.proxy.http host", "'proxy'"},
        {"org.gnome.system.proxy.http port", "3128"},
        {"org.gnome.system.proxy ignore-hosts",
         "['localhost', '127.0.0.0/8', '::1', '*.local', 'host:8080']"}},
       SystemProxyInfo{
           "http://proxy:3128", "localhost,127.0.0.0/8,::1,*.local", false, {"host:8080"}}},
      {"socks host when http host is empty; ignore list not read",
       {{"org.gnome.system.proxy mode", "'manual'"},
        {"org.gnome.system.proxy.http host", "''"},
        {"org.gnome.system.proxy.socks host", "'gate'"},
        {"org.gnome.system.proxy.socks port", "1080"},
        {"org.gnome.system.proxy ignore-hosts", "['host:8080']"}},
       SystemProxyInfo{"socks5://gate:1080", "", true, {}}},
      {"mode auto gives nothing", {{"org.gnome.system.proxy mode", "'auto'"}}, std::nullopt},
      {"mode none gives nothing", {{"org.gnome.system.proxy mode", "'none'"}}, std::nullopt},
      {"no keys at all gives nothing", {}, std::nullopt},
  };
  for (const auto& [name, keys, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(get_system_proxy(sources({}, keys)), expected);
  }
}

TEST_F(SystemProxyTest, AllProxyIsTheLastResort) {
  auto info = get_system_proxy(
      sources({{"all_proxy", "socks5h://gate:9050"}, {"no_proxy", "a.example, bad_host!"}},
              {{"org.gnome.system.proxy mode", "'none'"}}));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(to_json(*info), nlohmann::json::parse(R"({"server":"socks5h://gate:9050",
      "bypass":"a.example","isSocks":true,"unsupportedBypass":["bad_host!"]})"));
}

TEST_F(SystemProxyTest, MissingProgramGivesNothing) {
  auto s = sources({});
  s.gsettings_program = (tmp_.path() / "no-such-gsettings").string();
  EXPECT_FALSE(get_system_proxy(s).has_value());
  EXPECT_FALSE(read_gsettings_value(s, "org.gnome.system.proxy", "mode").has_value());
}

TEST_F(SystemProxyTest, HangingGsettingsIsKilledAfterItsTimeOut) {
  auto s = sources_with_script({{"all_proxy", "http://fallback:1"}}, "#!/bin/sh\nsleep 30\n");
  s.gsettings_timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto info = get_system_proxy(s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->server, "http://fallback:1");
}

TEST_F(SystemProxyTest, FailingChildIsLoggedWithItsExitCode) {
  testing::CapturedLog log;
  auto s = sources({});
  EXPECT_FALSE(read_gsettings_value(s, "org.gnome.system.proxy", "mode").has_value());
  EXPECT_TRUE(
      log.contains("proxy:linux gsettings org.gnome.system.proxy mode → exit code Some(1)"));
}

TEST_F(SystemProxyTest, UserInformationNeverReachesTheLog) {
  testing::CapturedLog log;
  auto info = get_system_proxy(sources({{"http_proxy", "http://alice:s3cret@proxy:3128"}}));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->server, "http://alice:s3cret@proxy:3128");
  EXPECT_TRUE(log.contains("proxy:linux http_proxy=http://proxy:3128"));
  EXPECT_TRUE(log.contains("proxy:detect result=found server=http://proxy:3128 is_socks=false"));
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

TEST(StripProxyUserinfo, RemovesOnlyTheUserInformation) {
  EXPECT_EQ(strip_proxy_userinfo("http://u:p@h:1/x@y"), "http://h:1/x@y");
  EXPECT_EQ(strip_proxy_userinfo("u:p@h:1"), "h:1");
  EXPECT_EQ(strip_proxy_userinfo("socks5://h:1080"), "socks5://h:1080");
}

}  // namespace
}  // namespace kestrune::proxy
