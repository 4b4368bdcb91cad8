/*
 * Checks the blocklist file on disk through its whole life: installing the bundled snapshot,
 * writing a list, reading its status back and removing it. The engine path lookup consults the
 * preferences and installs the snapshot when the list is on and no cache exists. Comment lines
 * inside the file carry the source and tell a bundled list from a downloaded one, and the
 * installer leaves a readable downloaded list alone. Most tests share the fixture's app and judge
 * a step by the resulting file as well as by the returned value.
 */
#include "services/bt_blocklist/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "services/bt_blocklist/rules.h"
#include "services/config/store.h"
#include "support/fixtures.h"

namespace kestrune::bt_blocklist {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class BlocklistCacheTest : public testing::AppTest {
 protected:
  // Spells the path out instead of asking the code under test, which gives the first test
  // something independent to compare with. It creates nothing.
  fs::path cache() const { return shell_->paths().app_data_dir / "bt" / "peer-blocklist.txt"; }
  // An ASSERT in a helper returns from the helper only; the calling test is marked as failed but
  // runs on.
  void set_prefs(const json& prefs) {
    auto store = config::open_store(*app_, config::kConfigStore);
    ASSERT_TRUE(store.has_value());
    (*store)->set("preferences", prefs);
  }
  // Goes through the normalizer so that the file gets a full header. The "downloaded" mark in it
  // is what later keeps the snapshot from replacing the list.
  void write_downloaded(const std::string& rules) {
    auto normalized = normalize_bt_peer_blocklist(rules, "https://mine.example/list", "downloaded");
    ASSERT_TRUE(normalized.has_value());
    ASSERT_TRUE(write_bt_peer_blocklist_cache(cache(), normalized->text).has_value());
  }
};

TEST_F(BlocklistCacheTest, CachePathIsInsideTheBtDirectory) {
  auto path = bt_peer_blocklist_cache_path(*app_);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, cache());
  // Asking for the path must not create the directory as a side effect.
  EXPECT_FALSE(fs::exists(cache().parent_path()));
}

TEST_F(BlocklistCacheTest, EnginePathInstallsTheShippedSnapshotOnce) {
  auto path = engine_bt_peer_blocklist_path(*app_);
  ASSERT_TRUE(path.has_value()) << path.error().to_string();
  // Two layers: the outer value is missing on an error, the inner one when the list is switched
  // off.
  ASSERT_TRUE(path->has_value());
  EXPECT_EQ(**path, cache().string());

  auto status = read_bt_peer_blocklist_cache(cache());
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->bundled);
  EXPECT_EQ(status->source, kDefaultBtPeerBlocklistUrl);
  // Eight is the number of rules in the shipped resource; a changed resource needs a new number
  // here and in BlocklistSnapshotTest.
  EXPECT_EQ(status->rule_count, 8u);
  EXPECT_EQ(status->file_size, fs::file_size(cache()));
  EXPECT_GT(status->modified, 0u);
  const auto text = testing::read_file(cache());
  EXPECT_TRUE(text.starts_with(
      "# Managed by Kestrune\n# Source: " + std::string(kDefaultBtPeerBlocklistUrl) + "\n"));
  // The line breaks on both sides make this match a whole line and not part of a longer rule.
  EXPECT_NE(text.find("\n240.0.0.0/4\n"), std::string::npos);
}

// The string "false" leaves the list on here, although parse_bt_peer_blocklist_config() refuses
// that type. The lookup is lenient, so one odd preference does not cost the engine its list.
TEST_F(BlocklistCacheTest, OnlyBooleanFalseSwitchesTheListOff) {
  set_prefs(
      json{{"btPeerBlocklistEnabled", "false"}, {"btPeerBlocklistUrl", " https://x.example/l "}});
  auto on = engine_bt_peer_blocklist_path(*app_);
  ASSERT_TRUE(on.has_value());
  EXPECT_TRUE(on->has_value());
  // The source is recorded untrimmed; reading trims it.
  EXPECT_NE(testing::read_file(cache()).find("# Source:  https://x.example/l \n"),
            std::string::npos);
  EXPECT_EQ(read_bt_peer_blocklist_cache(cache())->source, "https://x.example/l");

  // Clears the file installed by the first half; otherwise the last check could not show that a
  // switched-off list installs nothing.
  ASSERT_TRUE(remove_bt_peer_blocklist_cache(*app_).has_value());
  // The interval of -1 would fail the typed config parser, yet the lookup still succeeds and
  // reports the list as off.
  set_prefs(json{{"btPeerBlocklistEnabled", false}, {"btPeerBlocklistSyncIntervalHours", -1}});
  auto off = engine_bt_peer_blocklist_path(*app_);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->has_value());
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(BlocklistCacheTest, DownloadedListIsNeverReplacedByTheSnapshot) {
  write_downloaded("203.0.113.7\n");
  // Succeeds without writing. Had the snapshot been installed, the status would show "ignored" as
  // its source and bundled as true.
  auto path = install_shipped_bt_peer_blocklist(*app_, "ignored");
  ASSERT_TRUE(path.has_value());
  auto status = read_bt_peer_blocklist_cache(*path);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->bundled);
  EXPECT_EQ(status->source, "https://mine.example/list");
  EXPECT_EQ(status->rule_count, 1u);
}

TEST_F(BlocklistCacheTest, UnusableCacheIsReplacedByTheSnapshot) {
  struct Row {
    std::string content;
    std::string read_error;
  };
  // The first row has a header but no rule, the second a 0xFF byte, which no valid UTF-8 contains.
  // Each makes the reader fail, and the installer then overwrites the file instead of passing the
  // error on.
  const Row rows[] = {
      {"# Managed by Kestrune\n# Source: x\n\n   \n", "BT peer blocklist cache contains no rules"},
      {"1.2.3.4\xff\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& [content, read_error] : rows) {
    SCOPED_TRACE(read_error);
    testing::write_file(cache(), content);
    auto read = read_bt_peer_blocklist_cache(cache());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), AppError::io(read_error));
    ASSERT_TRUE(install_shipped_bt_peer_blocklist(*app_, "src").has_value());
    auto status = read_bt_peer_blocklist_cache(cache());
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->bundled);
  }
}

TEST_F(BlocklistCacheTest, ReaderCountsRuleLinesWithoutParsingThem) {
  testing::write_file(cache(),
                      "# Source: first\n# Source:  second \n# Source:\nnot-an-ip\n  \n1.2.3.4\r\n"
                      "#Snapshot: bundled\n");
  auto status = read_bt_peer_blocklist_cache(cache());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->rule_count, 2u);
  EXPECT_EQ(status->source, "second");
  EXPECT_FALSE(status->bundled);
  auto missing = read_bt_peer_blocklist_cache(cache().parent_path() / "absent.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
}

TEST_F(BlocklistCacheTest, StatusJsonUsesCamelCaseKeys) {
  // Sets the first five fields and leaves the engine fields unset. These appear as null, which
  // keeps "not known" distinct from an engine that answered false.
  const BtPeerBlocklistStatus status{3, 120, 1700000000123, "src", true};
  EXPECT_EQ(to_json(status), (json{{"ruleCount", 3},
                                   {"fileSize", 120},
                                   {"modified", 1700000000123},
                                   {"source", "src"},
                                   {"bundled", true},
                                   {"engineApplies", nullptr},
                                   {"engineNote", nullptr}}));
  BtPeerBlocklistStatus refused = status;
  refused.engine_applies = false;
  refused.engine_note = "no peer filter";
  EXPECT_EQ(to_json(refused)["engineApplies"], false);
  EXPECT_EQ(to_json(refused)["engineNote"], "no peer filter");
}

TEST_F(BlocklistCacheTest, WriteReplacesAtomicallyAndCreatesTheDirectory) {
  ASSERT_TRUE(write_bt_peer_blocklist_cache(cache(), "1.1.1.1\n").has_value());
  EXPECT_EQ(testing::read_file(cache()), "1.1.1.1\n");
  ASSERT_TRUE(write_bt_peer_blocklist_cache(cache(), "2.2.2.2\n").has_value());
  EXPECT_EQ(testing::read_file(cache()), "2.2.2.2\n");
  // Lists the directory after two writes: a leftover temporary file would show up as a second
  // name.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cache().parent_path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"peer-blocklist.txt"});

  // A failed replacement leaves the old file and no temporary file.
  const fs::path blocked = cache().parent_path() / "dir-in-the-way";
  // The target is now a directory with an entry in it, which a plain file cannot replace, so the
  // write must fail at its last step or earlier.
  fs::create_directories(blocked / "x");
  EXPECT_FALSE(write_bt_peer_blocklist_cache(blocked, "3.3.3.3\n").has_value());
  // The two entries are the earlier list and the blocking directory; a third would be a temporary
  // file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache().parent_path()), fs::directory_iterator{}),
            2);
  // A bare file name has no parent directory; it is refused instead of being written to the
  // working directory.
  EXPECT_EQ(write_bt_peer_blocklist_cache("relative.txt", "x"),
            fail(AppError::io("Invalid BT peer blocklist cache path")));
}

TEST_F(BlocklistCacheTest, RemovingWithoutCacheSucceedsAndKeepsTheDirectory) {
  // Neither the file nor its directory exists yet, so removing twice, or before any install, is no
  // error.
  ASSERT_TRUE(remove_bt_peer_blocklist_cache(*app_).has_value());
  ASSERT_TRUE(install_shipped_bt_peer_blocklist(*app_, "s").has_value());
  ASSERT_TRUE(remove_bt_peer_blocklist_cache(*app_).has_value());
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_TRUE(fs::is_directory(cache().parent_path()));
}

TEST(BlocklistSnapshotTest, ShippedSnapshotNormalises) {
  const auto text = testing::read_file(testing::test_resource_dir() / "bt-peer-blocklist.txt");
  auto normalized = normalize_bt_peer_blocklist(text, "s", kSnapshotBundled);
  ASSERT_TRUE(normalized.has_value()) << normalized.error().to_string();
  EXPECT_EQ(normalized->rule_count, 8u);
}

// Builds its own app because the resource directory must be absent. The locals depend on those
// above them and are destroyed in reverse order.
TEST(BlocklistInstallTest, MissingSnapshotIsReported) {
  testing::TempDir tmp;
  testing::RecordingShell shell(ShellPaths::under(tmp.path(), tmp.path() / "no-resources"));
  Runtime runtime(1, 1);
  App app(shell, runtime);
  auto path = install_shipped_bt_peer_blocklist(app, "s");
  ASSERT_FALSE(path.has_value());
  // Compares just the start of the message, up to the resource directory; the rest is printed on
  // failure.
  EXPECT_TRUE(path.error().text().starts_with("Failed to read bundled BT peer blocklist " +
                                              (tmp.path() / "no-resources").string()))
      << path.error().text();
  runtime.shutdown();
}

}  // namespace
}  // namespace kestrune::bt_blocklist
