// The file-system and window commands through the real dispatcher, against a
// temp tree and the recording shell: what is revealed or opened (never a
// program), the replies of the path commands, the log directory, the
// autostart question and the progress bar.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "support/captured_log.h"
#include "support/command_calls.h"
#include "support/fixtures.h"
#include "tray/minimize.h"

namespace kestrune::commands::fs_commands_test {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;
using testing::call_command;
using testing::call_command_err;
using testing::call_command_ok;
using testing::write_file;

// Adds the command table to AppTest. Replies come from the call_command helpers and side effects
// from shell_->actions(), which keeps them in order, so a test can compare the whole list.
class FsCommandsTest : public testing::AppTest {
 protected:
  FsCommandsTest() { register_all_commands(table_); }
  stdfs::path at(const std::string& name) const { return tmp_.path() / name; }
  CommandTable table_;
};

TEST_F(FsCommandsTest, ShowItemInDirRevealsTheCanonicalPathOfAnExistingEntry) {
  write_file(at("dir/a.txt"), "a");
  stdfs::create_symlink(at("dir/a.txt"), at("link"));
  const std::string canonical = stdfs::canonical(at("dir/a.txt")).string();

  // The doubled slash, the dot and the slash after a regular file must go before the file is
  // looked up; the kernel would refuse a.txt/ as not a directory.
  EXPECT_EQ(call_command_ok(*app_, table_, "show_item_in_dir",
                            {{"path", tmp_.path().string() + "//dir/./a.txt/"}}),
            json(nullptr));
  // The link is revealed at its target, hence the same canonical path twice below.
  EXPECT_EQ(call_command_ok(*app_, table_, "show_item_in_dir", {{"path", at("link").string()}}),
            json(nullptr));
  EXPECT_EQ(shell_->actions(),
            (std::vector<std::string>{"reveal " + canonical, "reveal " + canonical}));

  EXPECT_EQ(call_command_err(*app_, table_, "show_item_in_dir", {{"path", at("gone").string()}}),
            json({{"Io", "Failed to reveal: No such file or directory (os error 2)"}}));
  // An empty path gets the same answer as a missing file, and neither failure adds an action.
  EXPECT_EQ(call_command_err(*app_, table_, "show_item_in_dir", {{"path", ""}}),
            json({{"Io", "Failed to reveal: No such file or directory (os error 2)"}}));
  EXPECT_EQ(shell_->actions().size(), 2u);
}

TEST_F(FsCommandsTest, OpenPathOpensDocumentsButRevealsWhatWouldRun) {
  // One file for each sign of a program: the desktop extension, a #! first line with no executable
  // bit set here, and mode 0755 on plain content. report.pdf shows none of them and is opened.
  write_file(at("docs/report.pdf"), "%PDF-1.4\n");
  write_file(at("docs/evil.desktop"), "[Desktop Entry]\nType=Application\nExec=sh -c true\n");
  write_file(at("docs/script"), "#!/bin/sh\ntrue\n");
  write_file(at("docs/tool"), "x");
  stdfs::permissions(at("docs/tool"), stdfs::perms(0755));
  // Directories normally carry execute bits too, as their search permission, so the mode check
  // must not apply to them: folder is opened, not revealed.
  stdfs::create_directories(at("docs/folder"));
  const std::string docs = at("docs").string();

  for (const char* name : {"report.pdf", "evil.desktop", "script", "tool", "folder"}) {
    EXPECT_EQ(
        call_command_ok(*app_, table_, "open_path_normalized", {{"path", docs + "/./" + name}}),
        json(nullptr))
        << name;
  }
  EXPECT_EQ(shell_->actions(), (std::vector<std::string>{
                                   "open_path " + docs + "/report.pdf",
                                   "reveal " + docs + "/evil.desktop", "reveal " + docs + "/script",
                                   "reveal " + docs + "/tool", "open_path " + docs + "/folder"}));
}

TEST_F(FsCommandsTest, PathCommandsReplyWithNamesBytesAndBooleans) {
  write_file(at("dir/a.txt"), "hi");
  stdfs::create_directories(at("dir/sub"));
  // Links are judged by their target: b leads to a file and is listed, dangling leads nowhere and
  // is neither listed nor said to exist. The directory sub is left out of the list as well.
  stdfs::create_symlink("a.txt", at("dir/b"));
  stdfs::create_symlink("missing", at("dir/dangling"));

  auto names = call_command_ok(*app_, table_, "list_dir_files", {{"path", at("dir").string()}});
  ASSERT_TRUE(names.is_array());
  std::vector<std::string> listed = names.get<std::vector<std::string>>();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"a.txt", "b"}));
  // File contents are sent as an array of byte values: h is 104 and i is 105.
  EXPECT_EQ(call_command_ok(*app_, table_, "read_local_file", {{"path", at("dir/b").string()}}),
            json::array({104, 105}));
  EXPECT_EQ(call_command_ok(*app_, table_, "check_path_is_dir", {{"path", at("dir/sub").string()}}),
            json(true));
  EXPECT_EQ(
      call_command_ok(*app_, table_, "check_path_exists", {{"path", at("dir/dangling").string()}}),
      json(false));
  EXPECT_EQ(call_command_err(*app_, table_, "list_dir_files", {{"path", at("nope").string()}}),
            json({{"Io", "Failed to read dir: No such file or directory (os error 2)"}}));
}

TEST_F(FsCommandsTest, AFileOverTheCapIsRefusedWithoutBeingRead) {
  // Sparse: the size is checked before a byte is read.
  write_file(at("huge.bin"), "");
  // One byte over the cap: 64 * 1024 * 1024 is 67108864, the limit named in the message, and the
  // file has 67108865.
  stdfs::resize_file(at("huge.bin"), 64ull * 1024 * 1024 + 1);
  EXPECT_EQ(call_command_err(*app_, table_, "read_local_file", {{"path", at("huge.bin").string()}}),
            json({{"Io", "Failed to read file: file is larger than the limit of 67108864 bytes"}}));
}

TEST_F(FsCommandsTest, ClearLogFileWorksOnTheShellsLogDirectory) {
  const stdfs::path logs = shell_->paths().app_log_dir;
  // The first call comes before this test writes a log file and must still succeed.
  EXPECT_EQ(call_command_ok(*app_, table_, "clear_log_file", json::object()), json(nullptr));
  write_file(logs / "kestrune.log", "line\n");
  write_file(logs / "kestrune_2024-01-01.log", "old\n");
  EXPECT_EQ(call_command_ok(*app_, table_, "clear_log_file", json::object()), json(nullptr));
  // The current log is left empty, while the dated one is deleted.
  EXPECT_EQ(testing::read_file(logs / "kestrune.log"), "");
  EXPECT_FALSE(stdfs::exists(logs / "kestrune_2024-01-01.log"));
}

TEST_F(FsCommandsTest, AutostartLaunchCountsOnlyDuringTheColdStart) {
  struct Case {
    std::vector<std::string> args;
    bool cold;
    bool result;
  };
  // An argument counts if it is exactly --autostart or begins with --autostart=, with or without a
  // value after it. A mere common beginning, as in --autostartx, does not count, and after the
  // cold start even the right argument gives false.
  const Case cases[] = {
      {{}, true, false},
      {{"--autostart"}, true, true},
      {{"--autostart=1"}, true, true},
      {{"--autostart="}, true, true},
      {{"--autostartx", "magnet:?xt=1"}, true, false},
      {{"--autostart"}, false, false},
  };
  for (const auto& [args, cold, result] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args) + (cold ? " cold" : " after the tray"));
    // The arguments are given when the shell is built, so each case gets a shell and app of its
    // own. The launch state must be in the app before the command asks for it.
    testing::RecordingShell shell(shell_->paths(), args);
    App app(shell, *runtime_);
    app.emplace<LaunchPhaseState>().cold_start = cold;
    testing::CapturedLog log;
    EXPECT_EQ(call_command_ok(app, table_, "is_autostart_launch", json::object()), json(result));
    if (!cold) {
      EXPECT_TRUE(log.contains("is_autostart_launch: post-cold-start phase → false"));
    } else {
      // argc includes the program name, so two arguments are logged as argc=3.
      EXPECT_TRUE(log.contains(
          fmt::format("is_autostart_launch: argc={} result={}", args.size() + 1, result)));
    }
  }
  // Both spellings at once plus one unrelated argument: --hidden alone makes up other_arg_count.
  // cold_start keeps its default, which the true reply shows to mean a cold start.
  testing::RecordingShell shell(shell_->paths(), {"--autostart", "--autostart=x", "--hidden"});
  App app(shell, *runtime_);
  app.emplace<LaunchPhaseState>();
  testing::CapturedLog log;
  EXPECT_EQ(call_command_ok(app, table_, "is_autostart_launch", json::object()), json(true));
  EXPECT_TRUE(log.contains(
      "is_autostart_launch: matched_exact=true matched_prefixed=true other_arg_count=1"));
}

TEST_F(FsCommandsTest, ProgressBarTakesAPercentageOfTheFraction) {
  // The fraction is multiplied by 100 and cut, not rounded: 0.999 gives 99. Values above 1 are not
  // clamped, so 1.7 gives 170. A negative value asks for no bar, whereas 0 is a normal bar at
  // zero.
  for (const double progress : {0.5, 1.7, 0.0, -1.0, 0.999}) {
    EXPECT_EQ(call_command_ok(*app_, table_, "update_progress_bar", {{"progress", progress}}),
              json(nullptr));
  }
  EXPECT_EQ(shell_->actions(),
            (std::vector<std::string>{"progress main normal 50", "progress main normal 170",
                                      "progress main normal 0", "progress main none",
                                      "progress main normal 99"}));
  shell_->set_window_present(kMainWindowLabel, false);
  // Without the main window the command still replies null but records nothing, so the count stays
  // at five.
  EXPECT_EQ(call_command_ok(*app_, table_, "update_progress_bar", {{"progress", 0.5}}),
            json(nullptr));
  EXPECT_EQ(shell_->actions().size(), 5u);
}

TEST_F(FsCommandsTest, DockAndAlphaCommandsCheckTheirArgumentAndChangeNothing) {
  struct Case {
    const char* command;
    json good;
    json bad;
  };
  const Case cases[] = {
      {"update_dock_badge", {{"label", "3"}}, {{"label", 3}}},
      {"set_window_alpha", {{"alpha", 0.5}}, {{"alpha", "0.5"}}},
      {"set_dock_visible", {{"visible", false}}, {{"visible", "no"}}},
  };
  for (const auto& [command, good, bad] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call_command_ok(*app_, table_, command, good), json(nullptr));
    // good has a single key, so begin().key() is the argument name that the message must quote.
    // The check ends at the words "invalid type" and leaves the detail open.
    const auto refused = call_command_err(*app_, table_, command, bad);
    ASSERT_TRUE(refused.is_string());
    EXPECT_TRUE(refused.get<std::string>().starts_with(fmt::format(
        "invalid args `{}` for command `{}`: invalid type", good.begin().key(), command)))
        << refused;
  }
  EXPECT_TRUE(shell_->actions().empty());
}

}  // namespace
}  // namespace kestrune::commands::fs_commands_test
