// The page's facilities on a recording shell: the log channel, the dialogs and
// the write scope they grant, the file system, os and locale, the clipboard.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/log_policy.h"
#include "commands/dispatcher.h"
#include "support/captured_log.h"
#include "support/command_calls.h"
#include "support/shell_fixture.h"

namespace kestrune {
namespace {

using nlohmann::json;

class PageFacilitiesTest : public testing::ShellAppTest {
 protected:
  void SetUp() override {
    start();
    commands::register_all_commands(table_);
  }
  json ok(const std::string& name, json args = json::object()) {
    return testing::call_command_ok(*app_, table_, name, std::move(args));
  }
  json err(const std::string& name, json args) {
    return testing::call_command_err(*app_, table_, name, std::move(args));
  }
  commands::CommandTable table_;
};

TEST_F(PageFacilitiesTest, PageLogRecordsCarryTheWebviewSource) {
  struct Row {
    json level;
    log::Level written;
  };
  // The page may send a level as a name or as a number: 5 is written as an error and 1 as trace.
  // The second loop refuses 0 and 6, just outside that range, as well as null and an unknown name.
  const Row rows[] = {{"error", log::Level::Error}, {"warn", log::Level::Warn},
                      {"info", log::Level::Info},   {"debug", log::Level::Debug},
                      {5, log::Level::Error},       {1, log::Level::Trace}};
  for (const auto& [level, written] : rows) {
    SCOPED_TRACE(level.dump());
    // Each pass expects exactly one matching record, so those of the previous pass have to go
    // first.
    log_.clear();
    EXPECT_EQ(ok("plugin:log|log", {{"level", level},
                                    {"message", "page said\nhello"},
                                    {"location", "app.js:10:3"},
                                    {"keyValues", {{"gid", "abc"}, {"n", 2}}}}),
              json(nullptr));
    auto records = log_.with_message("page said");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, written);
    EXPECT_EQ(records[0].target, "webview");
    EXPECT_EQ(records[0].field("location"), "app.js:10:3");
    EXPECT_EQ(records[0].field("gid"), "abc");
    // Entries under keyValues become record fields held as text: the number 2 is read back as the
    // string 2.
    EXPECT_EQ(records[0].field("n"), "2");
    // The line in kestrune.log: source webview, the message on one line.
    const auto line = json::parse(log_policy::format_log_record(
        {written, records[0].target, records[0].message, &records[0].fields}));
    EXPECT_EQ(line["source"], "webview");
    EXPECT_EQ(line["message"], "page said hello");
  }
  for (const json& level : {json("fatal"), json(0), json(6), json(nullptr)}) {
    SCOPED_TRACE(level.dump());
    EXPECT_FALSE(
        testing::call_command(*app_, table_, "plugin:log|log", {{"level", level}, {"message", "x"}})
            .has_value());
  }
}

// The right to write belongs to a single path and comes from a completed save dialog: chosen is
// refused at first and accepted once the dialog has returned it.
TEST_F(PageFacilitiesTest, DialogsAnswerTheChoiceAndOnlySavedPathsMayBeWritten) {
  const auto chosen = (tmp_.path() / "export.txt").string();
  const auto other = (tmp_.path() / "other.txt").string();

  // Cancelled dialogs answer null and grant nothing.
  EXPECT_EQ(ok("plugin:dialog|save", {{"title", "Export"}}), json(nullptr));
  // The shell has no dialog answer set at this point, which the commands report as a cancelled
  // choice.
  EXPECT_EQ(ok("plugin:dialog|open", {{"directory", true}}), json(nullptr));
  EXPECT_EQ(err("plugin:fs|write_text_file", {{"path", chosen}, {"contents", "x"}}),
            (json{{"InvalidInput",
                   "Not allowed to write " + chosen + ": choose it in a save dialog first"}}));

  shell_->set_file_dialog_answer(std::vector<std::string>{chosen});
  EXPECT_EQ(ok("plugin:dialog|save", {{"title", "Export"}, {"defaultPath", "export.txt"}}),
            json(chosen));
  EXPECT_EQ(ok("plugin:fs|write_text_file", {{"path", chosen}, {"contents", "exported\n"}}),
            json(nullptr));
  EXPECT_EQ(testing::read_file(chosen), "exported\n");
  // other lies in the same directory as chosen, so its refusal shows that the grant covers the one
  // file and not the folder.
  EXPECT_FALSE(testing::call_command(*app_, table_, "plugin:fs|write_text_file",
                                     {{"path", other}, {"contents", "x"}})
                   .has_value());
  EXPECT_FALSE(std::filesystem::exists(other));

  // One answer serves both calls below: with multiple the page gets the whole list, without it
  // only the first path as a plain string.
  shell_->set_file_dialog_answer(std::vector<std::string>{chosen, other});
  EXPECT_EQ(ok("plugin:dialog|open", {{"multiple", true}}), json::array({chosen, other}));
  EXPECT_EQ(ok("plugin:dialog|open", json::object()), json(chosen));

  auto actions = shell_->actions();
  // Two saves are counted because the cancelled dialog is recorded as well as the answered one.
  // The open entry ends in a space since that call sent no title.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "file_dialog save Export"), 2);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "file_dialog open-directory "), 1);
}

TEST_F(PageFacilitiesTest, FileSystemReads) {
  const auto dir = tmp_.path() / "tree";
  std::filesystem::create_directories(dir);
  testing::write_file(dir / "a.txt", "héllo");
  // link points at a real file and dangling at a name that is never created, which separates
  // answers about the link from answers about its target.
  std::filesystem::create_symlink(dir / "a.txt", dir / "link");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");

  EXPECT_EQ(ok("plugin:fs|exists", {{"path", (dir / "a.txt").string()}}), json(true));
  // The link itself counts as existing even though its target does not.
  EXPECT_EQ(ok("plugin:fs|exists", {{"path", (dir / "dangling").string()}}), json(true));
  EXPECT_EQ(ok("plugin:fs|exists", {{"path", (dir / "nope").string()}}), json(false));
  // The reply mixes both ends of the link: isFile and size describe a.txt, isSymlink the path that
  // was asked for. The size is in bytes, and é takes two in UTF-8 (c3 a9), so five characters give
  // 6.
  EXPECT_EQ(ok("plugin:fs|stat", {{"path", (dir / "link").string()}}),
            (json{{"isFile", true}, {"isDirectory", false}, {"isSymlink", true}, {"size", 6}}));
  EXPECT_EQ(ok("plugin:fs|stat", {{"path", dir.string()}})["isDirectory"], true);
  EXPECT_EQ(ok("plugin:fs|read_text_file", {{"path", (dir / "a.txt").string()}}), json("héllo"));
  EXPECT_EQ(ok("plugin:fs|read_file", {{"path", (dir / "a.txt").string()}}),
            json::array({0x68, 0xc3, 0xa9, 0x6c, 0x6c, 0x6f}));
  EXPECT_TRUE(err("plugin:fs|stat", {{"path", (dir / "nope").string()}}).contains("NotFound"));

  // Past the cap the page gets an error, not a gigantic reply (a sparse file).
  const auto huge = dir / "huge.bin";
  { std::ofstream(huge).put('x'); }
  // 64 << 20 is 67108864 bytes, or 64 MiB; a single byte more must already be refused. resize_file
  // extends the one-byte file without writing that much data.
  std::filesystem::resize_file(huge, (64ull << 20) + 1);
  EXPECT_TRUE(err("plugin:fs|read_file", {{"path", huge.string()}}).contains("InvalidInput"));
  // The explicit length 3 keeps the NUL and the b; built from the literal alone, the string would
  // end after a and the path would hold no NUL.
  EXPECT_TRUE(
      err("plugin:fs|read_text_file", {{"path", std::string("a\0b", 3)}}).contains("InvalidInput"));
}

TEST_F(PageFacilitiesTest, OsLocaleAndClipboard) {
  EXPECT_EQ(ok("plugin:os|platform"), json("linux"));
  EXPECT_EQ(ok("plugin:os|family"), json("unix"));
  EXPECT_TRUE(ok("plugin:os|version").is_string());
  EXPECT_TRUE(ok("plugin:os|arch").is_string());
  // The recording shell's environment names no language.
  EXPECT_EQ(ok("plugin:os|locale"), json(nullptr));
  // With no language named, plugin:os|locale answers null, whereas this command falls back to
  // en-US.
  EXPECT_EQ(ok("plugin:locale|get"), json("en-US"));

  EXPECT_EQ(ok("plugin:clipboard-manager|read_text"), json(nullptr));
  EXPECT_EQ(ok("plugin:clipboard-manager|write_text", {{"text", "magnet:?xt=1"}}), json(nullptr));
  EXPECT_EQ(ok("plugin:clipboard-manager|read_text"), json("magnet:?xt=1"));
  EXPECT_EQ(ok("plugin:notification|is_permission_granted"), json(true));
  // The page's language follows the notifications' catalogues and negotiation.
  EXPECT_EQ(ok("resolve_ui_locale", {{"setting", "de_AT"}}), json("de"));
  // The script tag zh-Hant leads to the regional name zh-TW, while de_AT above loses its region;
  // the unknown xx below falls back to en-US.
  EXPECT_EQ(ok("resolve_ui_locale", {{"setting", "zh-Hant"}}), json("zh-TW"));
  EXPECT_EQ(ok("resolve_ui_locale", {{"setting", "xx"}}), json("en-US"));
}

}  // namespace
}  // namespace kestrune
