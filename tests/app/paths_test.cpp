/*
 * Checks how the data and log directories are derived from environment variables, using a map in
 * place of the real environment so that the rows don't depend on it.
 */
#include "app/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>

namespace kestrune {
namespace {

// The lookup owns its copy of the map, so it stays valid after the caller's map is gone. A name
// not in the map gives nullopt, as an unset variable would.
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
  // Copied at once, since getpwuid returns static storage that a later call may overwrite. The
  // home directory is looked up, not written in, because it differs with the account running the
  // test.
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

}  // namespace
}  // namespace kestrune
