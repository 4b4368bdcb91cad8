// The protocol commands' own checks, in process: names outside the five are
// refused before any desktop access, the settings command always fails, and a
// shell whose desktop directories are not this process's (the test shell
// rooted in its temp dir) never gets the real desktop changed.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "support/command_calls.h"
#include "support/fixtures.h"

namespace kestrune::commands::handlers_test {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

class HandlerCommandsTest : public testing::AppTest {
 protected:
  HandlerCommandsTest() { register_all_commands(table_); }
  CommandTable table_;
};

TEST_F(HandlerCommandsTest, NamesOutsideTheFiveAreRefusedBeforeAnythingIsTouched) {
  for (const char* name : {"Magnet", "torrent", "ftp", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(testing::call_command_err(*app_, table_, "set_default_protocol_client",
                                        {{"protocol", name}}),
              json({{"Protocol", "Unsupported protocol"}}));
    EXPECT_EQ(
        testing::call_command_err(*app_, table_, "get_association_status", {{"protocol", name}}),
        json({{"Protocol", "Unsupported protocol"}}));
  }
  EXPECT_EQ(testing::call_command_err(*app_, table_, "open_default_apps_settings", json::object()),
            json({{"Protocol", "Default Apps settings are only available on Windows"}}));
}

TEST_F(HandlerCommandsTest, AShellOfAnotherDesktopIsRefusedAndReportedInTheStatus) {
  const json status =
      testing::call_command_ok(*app_, table_, "get_association_status", {{"protocol", "magnet"}});
  EXPECT_EQ(status["state"], "error");
  EXPECT_EQ(status["handler"], nullptr);
  EXPECT_EQ(status["canChange"], true);
  EXPECT_TRUE(status["error"].get<std::string>().starts_with(
      "Protocol error: desktop directories: HOME of the process differs"))
      << status;
  const json refused = testing::call_command_err(*app_, table_, "set_default_protocol_client",
                                                 {{"protocol", "kestrune"}});
  ASSERT_TRUE(refused.contains("Protocol")) << refused;
  EXPECT_FALSE(stdfs::exists(shell_->paths().app_data_dir.parent_path() / "applications"));
}

}  // namespace
}  // namespace kestrune::commands::handlers_test
