#include "app/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "support/fixtures.h"

namespace kestrune {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DataDirectory, XdgDataHomeWhenAbsoluteElseLocalShareUnderHome) {
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  const fs::path account_home = account->pw_dir;
  const std::pair<std::map<std::string, std::string>, fs::path> rows[] = {
      {{{"XDG_DATA_HOME", "/xdg/data"}, {"HOME", "/home/u"}}, "/xdg/data"},
      {{{"XDG_DATA_HOME", "relative/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"HOME", ""}}, account_home / ".local/share"},
      {{}, account_home / ".local/share"},
  };
  for (const auto& [vars, expected] : rows) {
    SCOPED_TRACE(expected.string());
    EXPECT_EQ(user_data_dir(env_of(vars)), expected);
  }
}

TEST(DataDirectory, AppDirectoriesHangOffTheIdentifier) {
  auto paths = ShellPaths::from_environment(env_of({{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/h"}}));
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->app_data_dir, "/xdg/dev.morrowvale.kestrune");
  EXPECT_EQ(paths->app_log_dir, "/xdg/dev.morrowvale.kestrune/logs");
}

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

  ASSERT_TRUE(make_private_dir(dir).has_value());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "history.db"), 0600u);
  EXPECT_EQ(mode_of(dir / "launcher"), 0700u);
  // Only the directory itself and its files: the tree below is closed by it.
  EXPECT_EQ(mode_of(dir / "sub"), 0755u);
  EXPECT_EQ(mode_of(tmp_.path() / "elsewhere"), 0644u);
}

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
