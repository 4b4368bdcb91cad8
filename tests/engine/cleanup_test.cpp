/*
 * Clearing the engine session must delete the session files and the engine's state directory,
 * leave the configuration files beside them, and treat a symbolic link as an entry to unlink,
 * without touching what it points to.
 */
#include "engine/cleanup.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace kestrune::engine {
namespace {

namespace fs = std::filesystem;

class CleanupTest : public testing::AppTest {
 protected:
  fs::path data() const { return shell_->paths().app_data_dir; }
};

TEST_F(CleanupTest, SucceedsWhenNothingIsThere) {
  EXPECT_TRUE(clear_engine_session(app_->shell()).has_value());
  // The data directory does not exist yet; clearing it counts as success and must not create it as
  // a side effect.
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(CleanupTest, RemovesSessionAndStateDirectoryOnly) {
  testing::write_file(data() / "download.session", "x");
  testing::write_file(data() / "download.session.previous", "p");
  testing::write_file(data() / "download.session.aria2c", "a");
  // The state directory holds a file, so removing it has to be recursive, while its sibling
  // aria2.conf in the same parent must survive.
  testing::write_file(data() / "engine" / "state" / "dht.dat", "d");
  testing::write_file(data() / "engine" / "aria2.conf", "c");
  testing::write_file(data() / "config.json", "{}");
  ASSERT_TRUE(clear_engine_session(app_->shell()).has_value());
  EXPECT_FALSE(fs::exists(data() / "download.session"));
  // The session's earlier copy would be the download list to restore by hand.
  EXPECT_FALSE(fs::exists(data() / "download.session.previous"));
  EXPECT_FALSE(fs::exists(data() / "download.session.aria2c"));
  EXPECT_FALSE(fs::exists(data() / "engine" / "state"));
  EXPECT_TRUE(fs::exists(data() / "engine" / "aria2.conf"));
  EXPECT_TRUE(fs::exists(data() / "config.json"));
}

TEST_F(CleanupTest, LinksAreRemovedNotFollowed) {
  const fs::path outside = tmp_.path() / "outside";
  testing::write_file(outside / "keep.txt", "k");
  fs::create_directories(data() / "engine");
  fs::create_directory_symlink(outside, data() / "engine" / "state");
  fs::create_symlink(outside / "keep.txt", data() / "download.session");
  ASSERT_TRUE(clear_engine_session(app_->shell()).has_value());
  // symlink_status looks at the link itself. A plain exists() follows it, so a link left behind
  // with its target deleted would pass as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data() / "engine" / "state")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data() / "download.session")));
  EXPECT_EQ(testing::read_file(outside / "keep.txt"), "k");
}

}  // namespace
}  // namespace kestrune::engine
