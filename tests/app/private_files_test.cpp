/*
 * Checks that directories and files end up accessible to their owner only, whether they are new or
 * already there with wider permissions.
 */
#include "app/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/fixtures.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a symlink would report its own mode and not that of its target.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class PrivateFilesTest : public testing::SandboxTest {};

TEST_F(PrivateFilesTest, ADirectoryAndTheFilesInItBecomeTheOwnersOnly) {
  const fs::path dir = tmp_.path() / "share" / "app";
  ASSERT_TRUE(make_private_dir(dir).has_value());
  EXPECT_EQ(mode_of(dir), 0700u);

  // What an earlier version left readable by everyone.
  testing::write_file(dir / "history.db", "x");
  testing::write_file(dir / "launcher", "#!/bin/sh\n");
  testing::write_file(tmp_.path() / "elsewhere", "y");
  fs::create_directories(dir / "sub");
  fs::create_symlink(tmp_.path() / "elsewhere", dir / "link");
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "history.db").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((dir / "launcher").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tmp_.path() / "elsewhere").c_str(), 0644), 0);

  // The second call clears the bits of group and others and keeps the owner's: 0644 becomes 0600,
  // while the launcher goes from 0755 to 0700 and can still be run. The link must not be followed,
  // or the chmod would change a file outside the directory.
  ASSERT_TRUE(make_private_dir(dir).has_value());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "history.db"), 0600u);
  EXPECT_EQ(mode_of(dir / "launcher"), 0700u);
  // Only the directory itself and its files: the tree below is closed by it.
  EXPECT_EQ(mode_of(dir / "sub"), 0755u);
  EXPECT_EQ(mode_of(tmp_.path() / "elsewhere"), 0644u);
}

// Tightening must leave the contents alone, so the existing file still reads "kept" after going
// from 0664 to 0600. A missing parent directory is reported as a failure and not created.
TEST_F(PrivateFilesTest, AFileIsCreatedOwnerOnlyOrTightened) {
  const fs::path file = tmp_.path() / "history.db";
  ASSERT_TRUE(make_private_file(file).has_value());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(fs::file_size(file), 0u);
  testing::write_file(file, "kept");
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  ASSERT_TRUE(make_private_file(file).has_value());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(testing::read_file(file), "kept");
  EXPECT_FALSE(make_private_file(tmp_.path() / "absent" / "history.db").has_value());
}

}  // namespace
}  // namespace kestrune
