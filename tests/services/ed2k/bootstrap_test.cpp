/*
 * Checks the life of two ED2K list files, server.met and nodes.dat, from shipped resource to
 * working copy in an ed2k directory under the app data directory. Expected contents come from the
 * shipped resources, so install tests compare real files on disk, not mocks. Tests that need both
 * working copies in place run the ensure step first, then delete, overwrite or replace files and
 * look at what is left. Separate tables cover how list paths are merged into an options JSON value
 * and which URLs are accepted.
 */
#include "services/ed2k/bootstrap.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fixtures.h"

namespace kestrune::ed2k {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string shipped(const char* name) {
  return testing::read_file(testing::test_resource_dir() / "ed2k-bootstrap" / name);
}

// Paths are derived from the shell's app data directory on each call. dir() only builds the path,
// so a test that needs the directory must create it or run the ensure step.
class Ed2kBootstrapTest : public testing::AppTest {
 protected:
  fs::path dir() const { return shell_->paths().app_data_dir / "ed2k"; }
};

// Lengths are passed explicitly because the expected bytes contain NULs; building the string from
// the literal alone would stop at the first one and leave one byte for server.met and none for
// nodes.dat.
TEST(Ed2kShippedFilesTest, AreValidEmptyLists) {
  // server.met: version byte 0x0E, little-endian server count 0.
  EXPECT_EQ(shipped("server.met"), std::string("\x0E\0\0\0\0", 5));
  // nodes.dat, versioned layout: 0, version 2, node count 0.
  EXPECT_EQ(shipped("nodes.dat"), std::string("\0\0\0\0\x02\0\0\0\0\0\0\0", 12));
}

TEST_F(Ed2kBootstrapTest, EnsureInstallsMissingCopiesOnly) {
  auto ensured = ensure_ed2k_bootstrap_files(*app_);
  ASSERT_TRUE(ensured.has_value()) << ensured.error().to_string();
  EXPECT_EQ(ensured->first, (dir() / "server.met").string());
  EXPECT_EQ(ensured->second, (dir() / "nodes.dat").string());
  EXPECT_EQ(testing::read_file(dir() / "server.met"), shipped("server.met"));
  EXPECT_EQ(testing::read_file(dir() / "nodes.dat"), shipped("nodes.dat"));

  // Different content in one file and absence of the other separates the two cases: the second
  // ensure must keep the former and restore the latter.
  testing::write_file(dir() / "server.met", "downloaded servers");
  fs::remove(dir() / "nodes.dat");
  ASSERT_TRUE(ensure_ed2k_bootstrap_files(*app_).has_value());
  EXPECT_EQ(testing::read_file(dir() / "server.met"), "downloaded servers");
  EXPECT_EQ(testing::read_file(dir() / "nodes.dat"), shipped("nodes.dat"));
}

TEST_F(Ed2kBootstrapTest, DirectoryInTheWayFailsWithTheSystemText) {
  // A directory occupying the file's path makes the install fail, even though something exists
  // there.
  fs::create_directories(dir() / "server.met");
  auto ensured = ensure_ed2k_bootstrap_files(*app_);
  ASSERT_FALSE(ensured.has_value());
  EXPECT_EQ(ensured.error().kind(), AppError::Kind::Io);
  EXPECT_NE(ensured.error().text().find("os error"), std::string::npos) << ensured.error().text();
  // The failure on server.met must end the call before nodes.dat is installed.
  EXPECT_FALSE(fs::exists(dir() / "nodes.dat"));
}

TEST_F(Ed2kBootstrapTest, MissingShippedFileIsReported) {
  const fs::path resources = tmp_.path() / "resources";
  // Writing the sibling file creates the resource directory, so only nodes.dat itself is missing.
  testing::write_file(resources / "ed2k-bootstrap" / "server.met", "s");
  auto missing =
      copy_shipped_ed2k_file(resources / "ed2k-bootstrap" / "nodes.dat", dir() / "nodes.dat");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), AppError::io("Bundled ED2K bootstrap file missing: " +
                                          (resources / "ed2k-bootstrap" / "nodes.dat").string()));
}

TEST_F(Ed2kBootstrapTest, ApplyAddsOnlyMissingListOptions) {
  const std::string server = (dir() / "server.met").string();
  const std::string nodes = (dir() / "nodes.dat").string();
  struct Row {
    json options;
    json expected;
  };
  // Null and array inputs are replaced by an object holding both paths. In an object, a key that
  // is present wins, even with a null value: {"ed2k-node-list": null} gains only the server list.
  const Row rows[] = {
      {json(nullptr), json{{"ed2k-server-list", server}, {"ed2k-node-list", nodes}}},
      {json::array({1, 2}), json{{"ed2k-server-list", server}, {"ed2k-node-list", nodes}}},
      {json{{"ed2k-server-list", "custom"}, {"dir", "/d"}},
       json{{"ed2k-server-list", "custom"}, {"ed2k-node-list", nodes}, {"dir", "/d"}}},
      {json{{"ed2k-node-list", nullptr}},
       json{{"ed2k-server-list", server}, {"ed2k-node-list", nullptr}}},
  };
  // Each row is copied because apply edits its argument in place and the table is const.
  for (auto [options, expected] : rows) {
    SCOPED_TRACE(options.dump());
    ASSERT_TRUE(apply_ed2k_bootstrap_options(*app_, options).has_value());
    EXPECT_EQ(options, expected);
  }
}

TEST_F(Ed2kBootstrapTest, RemoveDeletesTheDirectoryAndToleratesItsAbsence) {
  ASSERT_TRUE(remove_ed2k_bootstrap_files(*app_).has_value());
  ASSERT_TRUE(ensure_ed2k_bootstrap_files(*app_).has_value());
  // An extra file shows that removal takes the whole directory, not just the two known names.
  testing::write_file(dir() / "server.tmp", "partial");
  ASSERT_TRUE(remove_ed2k_bootstrap_files(*app_).has_value());
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_TRUE(fs::exists(shell_->paths().app_data_dir));
}

TEST_F(Ed2kBootstrapTest, RemoveTakesALinkAwayAsALink) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  testing::write_file(elsewhere / "server.met", "keep");
  // Creating a symlink does not create its parent directories.
  fs::create_directories(shell_->paths().app_data_dir);
  fs::create_directory_symlink(elsewhere, dir());
  ASSERT_TRUE(remove_ed2k_bootstrap_files(*app_).has_value());
  // symlink_status looks at the link itself; a plain exists would follow it and report a dangling
  // link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir())));
  EXPECT_EQ(testing::read_file(elsewhere / "server.met"), "keep");
}

TEST_F(Ed2kBootstrapTest, ReplaceRenamesOverTheWorkingCopy) {
  ASSERT_TRUE(ensure_ed2k_bootstrap_files(*app_).has_value());
  ASSERT_TRUE(replace_ed2k_bootstrap_file(dir() / "server.met", "new servers").has_value());
  // The embedded NUL checks that content is written by length, not as a C string.
  ASSERT_TRUE(replace_ed2k_bootstrap_file(dir() / "nodes.dat", std::string("\0n", 2)).has_value());
  EXPECT_EQ(testing::read_file(dir() / "server.met"), "new servers");
  EXPECT_EQ(testing::read_file(dir() / "nodes.dat"), std::string("\0n", 2));
  EXPECT_FALSE(fs::exists(dir() / "server.tmp"));
  EXPECT_FALSE(fs::exists(dir() / "nodes.tmp"));
}

TEST(Ed2kBootstrapUrlTest, OnlyAbsoluteHttpUrls) {
  struct Row {
    std::string url;
    std::optional<std::string> error;
  };
  // An empty error means the URL is accepted. The scheme is matched without regard to case, and a
  // string with no scheme fails with a different message from an unsupported one.
  const Row rows[] = {
      {"http://127.0.0.1/server.met", std::nullopt},
      {"HTTPS://Example.com/nodes.dat", std::nullopt},
      {"ftp://example.com/server.met", "ED2K bootstrap URL must use HTTP or HTTPS"},
      {"file:///tmp/server.met", "ED2K bootstrap URL must use HTTP or HTTPS"},
      {"server.met", "Invalid ED2K bootstrap URL: relative URL without a base"},
  };
  for (const auto& [url, error] : rows) {
    SCOPED_TRACE(url);
    auto parsed = validate_ed2k_bootstrap_url(url);
    if (error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), AppError::io(*error));
    } else {
      EXPECT_TRUE(parsed.has_value()) << parsed.error().to_string();
    }
  }
}

TEST_F(Ed2kBootstrapTest, StatusReportsSizesTimesAndNulls) {
  // Nothing is installed yet, and absent files give null fields, not an error.
  auto empty = read_ed2k_bootstrap_status(dir() / "server.met", dir() / "nodes.dat");
  EXPECT_EQ(to_json(empty), (json{{"serverMetSize", nullptr},
                                  {"nodesDatSize", nullptr},
                                  {"serverMetModified", nullptr},
                                  {"nodesDatModified", nullptr}}));
  ASSERT_TRUE(ensure_ed2k_bootstrap_files(*app_).has_value());
  fs::remove(dir() / "nodes.dat");
  auto status = read_ed2k_bootstrap_status(dir() / "server.met", dir() / "nodes.dat");
  EXPECT_EQ(status.server_met_size, 5u);
  ASSERT_TRUE(status.server_met_modified.has_value());
  // Modification time varies by run, so only a lower bound is checked.
  EXPECT_GT(*status.server_met_modified, 1'600'000'000'000u);
  EXPECT_EQ(status.nodes_dat_size, std::nullopt);
  EXPECT_EQ(status.nodes_dat_modified, std::nullopt);
}

}  // namespace
}  // namespace kestrune::ed2k
