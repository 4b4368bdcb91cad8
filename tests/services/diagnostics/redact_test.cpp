#include "services/diagnostics/redact.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "services/diagnostics/archive.h"

namespace kestrune::diagnostics {
namespace {

using nlohmann::json;

const std::optional<std::string> kHome = "/home/u";

TEST(RedactSecrets, SecretLikeKeysLoseTheirWholeValue) {
  const json config = {{"preferences",
                        {{"rpcSecret", "s3cr3t"},
                         {"extensionApiSecret", {{"a", 1}}},
                         {"Token", json::array({"t1", "t2"})},
                         {"COOKIE", "c=1"},
                         {"UserName", "me"},
                         {"proxyPasswd", 5},
                         {"Authorization", "Bearer x"},
                         {"port", 6800}}}};
  const json out = redact_secrets("config", config, kHome);
  const json& p = out["preferences"];
  for (const char* key : {"rpcSecret", "extensionApiSecret", "Token", "COOKIE", "UserName",
                          "proxyPasswd", "Authorization"}) {
    EXPECT_EQ(p[key], "[REDACTED]") << key;
  }
  EXPECT_EQ(p["port"], 6800);
}

TEST(RedactSecrets, UrlsLoseUserInfoQueryAndFragment) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:pw@example.com:8080/a/b?k=v#frag", "http://example.com:8080/a/b"},
      {"https://example.com", "https://example.com/"},
      {"socks5://bob@proxy.local:1080", "socks5://proxy.local:1080"},
      {"http://exa mple.com/x?key=1", "http://exa mple.com/x?key=1"},  // does not parse: kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets("proxyServer", c.in, kHome), c.out) << c.in;
  }
}

TEST(RedactSecrets, HomeIsShownAsTildeOnlyUnderDirAndPathKeys) {
  EXPECT_EQ(redact_secrets("tempFilesDir", "/home/u/tmp", kHome), "~/tmp");
  EXPECT_EQ(redact_secrets("downloadDir", "/home/u/a:/home/u/b", kHome), "~/a:/home/u/b");
  EXPECT_EQ(redact_secrets("extraPaths", json::array({"/home/u/x", "/opt"}), kHome),
            json::array({"~/x", "/opt"}));
  EXPECT_EQ(redact_secrets("label", "/home/u/tmp", kHome), "/home/u/tmp");
  EXPECT_EQ(redact_secrets("tempFilesDir", "/home/u/tmp", std::nullopt), "/home/u/tmp");
  // The key of the top call alone redacts nothing.
  EXPECT_EQ(redact_secrets("config", json{{"a", true}, {"b", nullptr}}, kHome),
            (json{{"a", true}, {"b", nullptr}}));
}

TEST(RedactLogText, SecretsInLogLinesAreRemoved) {
  struct Case {
    const char* in;
    const char* absent;
  } cases[] = {
      {"GET https://user:hunter2@host/x?token=abc123 done", "hunter2"},
      {"GET https://host/x?sig=abc123&b=2 done", "abc123"},
      {"Authorization: Bearer eyJhbGciOi.payload.sig\n", "eyJhbGciOi"},
      {R"({"rpcSecret": "sekret-value", "port": 6800})", "sekret-value"},
      {"rpc-secret=plainsecret --x", "plainsecret"},
      {"cookie: SID=abcdef; other=1", "SID=abcdef"},
  };
  for (const auto& c : cases) {
    const auto out = redact_log_text(c.in);
    EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
    // URLs simply lose their user info and query; other values are marked.
    if (std::string_view(c.in).find("://") == std::string_view::npos) {
      EXPECT_NE(out.find("[REDACTED]"), std::string::npos) << out;
    }
  }
  EXPECT_EQ(redact_log_text("plain line, nothing hidden: port 6800\n"),
            "plain line, nothing hidden: port 6800\n");
  EXPECT_EQ(redact_log_text("see https://example.com/docs for help"),
            "see https://example.com/docs for help");
}

TEST(Utf8Lossy, EachMaximalInvalidPartBecomesOneReplacementCharacter) {
  EXPECT_EQ(utf8::make_valid("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8::make_valid("a\xFF"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8::make_valid("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8::make_valid("\xE2\x82"), "\xEF\xBF\xBD");  // cut short: one maximal subpart
}

TEST(ClassifyLogFileName, ApplicationEngineAndOther) {
  struct Case {
    const char* name;
    int kind;
  } cases[] = {
      {"kestrune.log", 0},   {"kestrune_2025-01-01.log", 0},
      {"kestrune.log.1", 2}, {"vantoro.log", 1},
      {"vantoro.1.log", 1},  {"vantoro.x.log", 2},
      {"vantoro..log", 2},   {"other.log", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_log_file_name(c.name), c.kind) << c.name;
}

}  // namespace
}  // namespace kestrune::diagnostics
