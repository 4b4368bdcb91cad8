#include "engine/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <nlohmann/json.hpp>

#include "services/config/store.h"
#include "shell/shell.h"
#include "support/fixtures.h"

namespace kestrune::engine {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kBase = "/home/u/.local/share/dev.morrowvale.kestrune";

EngineRuntimePaths golden_paths() {
  EngineRuntimePaths p;
  p.session_file = kBase + "/download.session";
  p.state_dir = kBase + "/engine/state";
  p.log_file = kBase + "/logs/vantoro.log";
  p.log_level = "info";
  p.ed2k_server_list = kBase + "/ed2k/server.met";
  p.ed2k_node_list = kBase + "/ed2k/nodes.dat";
  return p;
}

const config::RpcSettings kRpc{29100, "golden-secret"};

EngineOptionMap build(const json& user, EngineRuntimePaths paths = golden_paths()) {
  auto map = build_engine_option_map(user, paths, kRpc, 4242);
  EXPECT_TRUE(map.has_value()) << (map ? "" : map.error());
  return map ? *map : EngineOptionMap{};
}

std::optional<std::string> option(const EngineOptionMap& map, const std::string& name) {
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EngineConfigTest, MinimalConfigurationMatchesGoldenFile) {
  const auto golden =
      testing::read_file(fs::path(KESTRUNE_SOURCE_DIR) / "tests/engine/data/aria2-minimal.conf");
  ASSERT_FALSE(golden.empty());
  for (const json& empty : {json::object(), json(nullptr), json::array()}) {
    SCOPED_TRACE(empty.dump());
    EXPECT_EQ(render_engine_conf(build(empty)), golden);
  }
}

TEST(EngineConfigTest, BuiltinDefaultsHoldTheTwentySixSettings) {
  const auto& defaults = builtin_engine_defaults();
  EXPECT_EQ(defaults.size(), 26u);
  EXPECT_EQ(defaults.at("rpc-listen-all"), "false");
  EXPECT_EQ(defaults.at("bt-encryption"), "preferred");
  EXPECT_EQ(defaults.at("no-file-allocation-limit"), "64M");
}

TEST(EngineConfigTest, CatalogueIsTheShippedDocument) {
  const auto shipped = testing::read_file(testing::test_resource_dir() / "aria2Options.json");
  EXPECT_EQ(engine_option_catalog_json(), shipped);
  const auto doc = json::parse(shipped);
  EXPECT_EQ(doc.at("engineOptions").size(), 96u);
  EXPECT_EQ(doc.at("nonHotReloadable").size(), 12u);
  for (const auto& name : doc.at("nonHotReloadable")) {
    EXPECT_TRUE(is_engine_option(name.get<std::string>())) << name;
  }
  EXPECT_TRUE(is_engine_option("all-proxy"));
  EXPECT_TRUE(is_engine_option("user-agent"));
  EXPECT_FALSE(is_engine_option("split"));
  EXPECT_FALSE(is_engine_option("All-proxy"));
  EXPECT_TRUE(is_non_hot_reloadable("rpc-secret"));
  EXPECT_FALSE(is_non_hot_reloadable("dir"));
}

TEST(EngineConfigTest, ConvertsUserValuesToEngineText) {
  struct Row {
    json value;
    std::optional<std::string> text;
  };
  const Row rows[] = {
      {"1M", "1M"},
      {55, "55"},
      {-3, "-3"},
      {json(18446744073709551615ull), "18446744073709551615"},
      {2.0, "2.0"},
      {0.5, "0.5"},
      {1e20, "1e20"},
      {1.5e-7, "1.5e-7"},
      {true, "true"},
      {false, "false"},
      {"", ""},
      {nullptr, std::nullopt},
      {json::array({1}), std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& [value, text] : rows) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(engine_option_text(value), text);
  }
}

TEST(EngineConfigTest, UserOptionsAreFilteredAndOverrideDefaults) {
  const auto map = build(json{
      {"bt-max-peers", 55},
      {"max-tries", true},
      {"split", "5"},             // not in the catalogue
      {"keep-sharing", false},    // a switch, never a line
      {"summary-interval", "7"},  // reserved
      {"enable-rpc", "false"},    // reserved
      {"timeout", ""},            // empty and not clearable: dropped
      {"seed-time", ""},          // clearable
      {"all-proxy", ""},          // clearable
      {"dir", "/downloads"},
      {"seed-ratio", 2.0},
      {"header", json::array({"a"})},  // arrays are skipped
      {"referer", nullptr},
  });
  EXPECT_EQ(option(map, "bt-max-peers"), "55");
  EXPECT_EQ(option(map, "max-tries"), "true");
  EXPECT_EQ(option(map, "split"), std::nullopt);
  EXPECT_EQ(option(map, "keep-sharing"), std::nullopt);
  EXPECT_EQ(option(map, "summary-interval"), "0");
  EXPECT_EQ(option(map, "enable-rpc"), "true");
  EXPECT_EQ(option(map, "timeout"), "10");
  EXPECT_EQ(option(map, "seed-time"), "");
  EXPECT_EQ(option(map, "all-proxy"), "");
  EXPECT_EQ(option(map, "dir"), "/downloads");
  EXPECT_EQ(option(map, "seed-ratio"), "2.0");
  EXPECT_EQ(option(map, "header"), std::nullopt);
  EXPECT_EQ(option(map, "referer"), std::nullopt);
  EXPECT_NE(render_engine_conf(map).find("\nseed-time=\n"), std::string::npos);
}

TEST(EngineConfigTest, SocksAllProxyNeverReachesTheEngine) {
  struct Row {
    std::string value;
    std::optional<std::string> written;
  };
  const Row rows[] = {
      {"SOCKS5://127.0.0.1:1080", std::nullopt},
      {"socks4a://proxy:1080", std::nullopt},
      {"http://proxy:3128", "http://proxy:3128"},
      {"", ""},
  };
  for (const auto& [value, written] : rows) {
    SCOPED_TRACE(value);
    EXPECT_EQ(option(build(json{{"all-proxy", value}}), "all-proxy"), written);
  }
}

TEST(EngineConfigTest, NoProxyIsWrittenInItsNormalisedForm) {
  EXPECT_EQ(option(build(json{{"no-proxy", "a.example.com; B.example.com\n10.*"}}), "no-proxy"),
            "a.example.com,b.example.com,10.0.0.0/8");
  EXPECT_EQ(option(build(json{{"no-proxy", ""}}), "no-proxy"), "");

  // A list the engine cannot take is left out, and the engine still starts.
  auto bad = build_engine_option_map(json{{"no-proxy", "example.com:8080"}, {"max-tries", "3"}},
                                     golden_paths(), kRpc, 1);
  ASSERT_TRUE(bad.has_value()) << bad.error();
  EXPECT_FALSE(bad->contains("no-proxy"));
  EXPECT_EQ(bad->at("max-tries"), "3");
}

TEST(EngineConfigTest, KeepSharingForcesSeedRatioAndDropsSeedTime) {
  const auto map = build(json{{"keep-sharing", "true"}, {"seed-time", 60}, {"seed-ratio", 2.0}});
  EXPECT_EQ(option(map, "seed-ratio"), "0");
  EXPECT_EQ(option(map, "seed-time"), std::nullopt);
  // An empty seed-time still clears it.
  EXPECT_EQ(option(build(json{{"keep-sharing", true}, {"seed-time", ""}}), "seed-time"), "");
}

TEST(EngineConfigTest, AllowRemoteAccessSwitchesRpcListenAll) {
  struct Row {
    json value;
    std::string listen_all;
  };
  const Row rows[] = {{true, "true"},   {"true", "true"}, {"TRUE", "false"},
                      {"yes", "false"}, {1, "false"},     {false, "false"}};
  for (const auto& [value, listen_all] : rows) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(option(build(json{{"allow-remote-access", value}}), "rpc-listen-all"), listen_all);
  }
}

TEST(EngineConfigTest, RpcPortAndSecretComeFromTheClientSettings) {
  auto map = build_engine_option_map(json{{"rpc-listen-port", "6800"}, {"rpc-secret", "stale"}},
                                     golden_paths(), config::RpcSettings{29101, "fresh"}, 1);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(option(*map, "rpc-listen-port"), "29101");
  EXPECT_EQ(option(*map, "rpc-secret"), "fresh");

  auto unsecured =
      build_engine_option_map(json::object(), golden_paths(), config::RpcSettings{29100, ""}, 1);
  ASSERT_FALSE(unsecured.has_value());
  EXPECT_EQ(unsecured.error(), "Engine RPC secret is missing");
}

TEST(EngineConfigTest, BlocklistPathIsWrittenOnlyWhenGiven) {
  auto paths = golden_paths();
  EXPECT_EQ(option(build(json::object(), paths), "bt-peer-blocklist"), std::nullopt);
  paths.bt_peer_blocklist = kBase + "/bt/peer-blocklist.txt";
  EXPECT_EQ(option(build(json::object(), paths), "bt-peer-blocklist"), *paths.bt_peer_blocklist);
}

TEST(EngineConfigTest, ValidatesNamesAndLineBreaks) {
  EXPECT_EQ(validate_engine_option("max-tries", "5"), std::nullopt);
  EXPECT_EQ(validate_engine_option("", "5"), "Invalid Vantoro option name: ");
  EXPECT_EQ(validate_engine_option("max tries", "5"), "Invalid Vantoro option name: max tries");
  EXPECT_EQ(validate_engine_option("max_tries", "5"), "Invalid Vantoro option name: max_tries");
  EXPECT_EQ(validate_engine_option("header", "a\nb"),
            "Vantoro option contains a line break: header");
  EXPECT_EQ(validate_engine_option("header", "a\rb"),
            "Vantoro option contains a line break: header");

  // A user value with a line break is left out (it would end its line early);
  // the rest of the user's options and the built-in value stay.
  auto bad = build_engine_option_map(
      json{{"header", "X-A: 1\nX-B: 2"}, {"timeout", "5\r"}, {"max-tries", "3"}}, golden_paths(),
      kRpc, 1);
  ASSERT_TRUE(bad.has_value()) << bad.error();
  EXPECT_FALSE(bad->contains("header"));
  EXPECT_EQ(bad->at("timeout"), "10");
  EXPECT_EQ(bad->at("max-tries"), "3");

  // The program's own paths are not the user's to fall back from.

  auto paths = golden_paths();
  paths.log_file = "/tmp/evil\nenable-rpc=false";
  auto bad_path = build_engine_option_map(json::object(), paths, kRpc, 1);
  ASSERT_FALSE(bad_path.has_value());
  EXPECT_EQ(bad_path.error(), "Vantoro option contains a line break: log");
}

class EngineConfWriteTest : public testing::AppTest {
 protected:
  fs::path conf_dir() const { return shell_->paths().app_local_data_dir / "engine"; }
  void set_rpc(const json& prefs) {
    testing::write_file(shell_->paths().app_data_dir / "config.json",
                        json{{"preferences", prefs}}.dump());
  }
};

TEST_F(EngineConfWriteTest, WritesOwnerOnlyFileAtomically) {
  set_rpc(json{{"rpcListenPort", "+29105"}, {"rpcSecret", "s3cret"}});
  auto written = write_engine_conf(*app_, json{{"dir", "/downloads"}}, golden_paths());
  ASSERT_TRUE(written.has_value()) << written.error();
  const fs::path path = written->path;
  EXPECT_EQ(path, conf_dir() / "aria2.conf");
  // The settings the client is pointed at are the ones in the file.
  EXPECT_EQ(written->rpc, (config::RpcSettings{.port = 29105, .secret = "s3cret"}));
  EXPECT_EQ(mode_of(conf_dir()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(names_in(conf_dir()), std::vector<std::string>{"aria2.conf"});
  const auto text = testing::read_file(path);
  EXPECT_TRUE(text.starts_with("# Generated by Kestrune. Do not edit.\n"));
  EXPECT_NE(text.find("\nrpc-listen-port=29105\n"), std::string::npos);
  EXPECT_NE(text.find("\nrpc-secret=s3cret\n"), std::string::npos);
  EXPECT_NE(text.find("\nstop-with-process=" + std::to_string(::getpid()) + "\n"),
            std::string::npos);

  // An existing directory with looser permissions is tightened.
  fs::permissions(conf_dir(), fs::perms::all);
  ASSERT_TRUE(write_engine_conf(*app_, json::object(), golden_paths()).has_value());
  EXPECT_EQ(mode_of(conf_dir()), 0700u);
}

TEST_F(EngineConfWriteTest, CarriesTheEffectiveBitTorrentPortDefaultIncluded) {
  struct Case {
    const char* name;
    json prefs;
    json user_options;
    const char* expected;
  };
  const std::array<Case, 3> cases{{
      {"new profile", json{{"rpcSecret", "s3cret"}}, json::object(), "\nlisten-port=29120\n"},
      {"saved port", json{{"rpcSecret", "s3cret"}, {"listenPort", 29500}}, json::object(),
       "\nlisten-port=29500\n"},
      {"preference wins over a stale engine option",
       json{{"rpcSecret", "s3cret"}, {"listenPort", "29501"}}, json{{"listen-port", "6881"}},
       "\nlisten-port=29501\n"},
  }};
  for (const auto& [name, prefs, user_options, expected] : cases) {
    SCOPED_TRACE(name);
    auto store = config::open_store(*app_, config::kConfigStore);
    ASSERT_TRUE(store.has_value());
    (*store)->set("preferences", prefs);
    auto written = write_engine_conf(*app_, user_options, golden_paths());
    ASSERT_TRUE(written.has_value()) << written.error();
    const auto text = testing::read_file(written->path);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_EQ(text.find("listen-port=6881"), std::string::npos) << text;
  }
}

// Port 0 is no port the client could reach: the engine gets the default.
TEST_F(EngineConfWriteTest, RpcPortZeroFallsBackToTheDefault) {
  set_rpc(json{{"rpcListenPort", 0}, {"rpcSecret", "s3cret"}});
  auto written = write_engine_conf(*app_, json::object(), golden_paths());
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->rpc.port, config::kDefaultRpcListenPort);
  EXPECT_NE(testing::read_file(written->path).find("\nrpc-listen-port=29100\n"), std::string::npos);
}

TEST_F(EngineConfWriteTest, FailedBuildLeavesThePreviousFile) {
  set_rpc(json{{"rpcSecret", "s3cret"}});
  ASSERT_TRUE(write_engine_conf(*app_, json{{"dir", "/old"}}, golden_paths()).has_value());
  const auto before = testing::read_file(conf_dir() / "aria2.conf");

  auto paths = golden_paths();
  paths.log_file = "/tmp/a\nb";
  auto failed = write_engine_conf(*app_, json::object(), paths);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Vantoro option contains a line break: log");
  EXPECT_EQ(testing::read_file(conf_dir() / "aria2.conf"), before);
  EXPECT_EQ(names_in(conf_dir()), std::vector<std::string>{"aria2.conf"});
}

TEST_F(EngineConfWriteTest, FailedReplaceRemovesTheTemporaryFile) {
  set_rpc(json{{"rpcSecret", "s3cret"}});
  // A non-empty directory where the file belongs makes the final rename fail.
  fs::create_directories(conf_dir() / "aria2.conf" / "keep");
  auto failed = write_engine_conf(*app_, json::object(), golden_paths());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to replace runtime config: ")) << failed.error();
  EXPECT_EQ(names_in(conf_dir()), std::vector<std::string>{"aria2.conf"});
  EXPECT_TRUE(fs::exists(conf_dir() / "aria2.conf" / "keep"));
}

TEST_F(EngineConfWriteTest, WithoutSecretNothingIsWritten) {
  auto failed = write_engine_conf(*app_, json::object(), golden_paths());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Engine RPC secret is missing");
  EXPECT_FALSE(fs::exists(conf_dir()));
}

TEST(EngineConfPathTest, ReportsAMissingDirectory) {
  testing::TempDir tmp;
  ShellPaths paths = ShellPaths::under(tmp.path(), testing::test_resource_dir());
  paths.app_local_data_dir.clear();
  testing::RecordingShell shell(paths);
  Runtime runtime(1, 1);
  App app(shell, runtime);
  auto path = engine_conf_path(shell);
  ASSERT_FALSE(path.has_value());
  EXPECT_TRUE(path.error().starts_with("Failed to get app local data dir: ")) << path.error();
  runtime.shutdown();
}

}  // namespace
}  // namespace kestrune::engine
