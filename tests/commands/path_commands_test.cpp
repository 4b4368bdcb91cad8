// Commands that take a path: one holding a NUL byte is refused everywhere (the
// system calls would read it only up to that byte and act on another file),
// and deleting a path never runs on the caller's (the window's) thread.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "database/history_db.h"
#include "support/command_calls.h"
#include "support/fixtures.h"

namespace kestrune::commands {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;
using namespace std::string_literals;

class PathCommandsTest : public testing::AppTest {
 protected:
  PathCommandsTest() {
    app_->emplace<database::DatabaseState>(*runtime_);
    register_all_commands(table_);
  }
  CommandTable table_;
};

// Builds a category that differs only in its directory and mode, so a test can put the NUL either
// in baseDir, with a relative category, or in the category's own directory, with an absolute one.
json path_category(const std::string& directory, const std::string& mode) {
  return json{
      {"label", "A"},          {"directory", directory},       {"directoryMode", mode},
      {"extensions", {"bin"}}, {"urlPatterns", json::array()}, {"urlPatternMode", "wildcard"}};
}

TEST_F(PathCommandsTest, APathHoldingANulByteIsRefusedByEveryCommandThatTakesOne) {
  ASSERT_TRUE(runtime_->block_on(database::open_database_state(*app_)).has_value());
  const stdfs::path victim_dir = tmp_.path() / "victimdir";
  const stdfs::path settings = tmp_.path() / "settings.json";
  testing::write_file(victim_dir / "one.bin", "keep");
  testing::write_file(victim_dir / "two.bin", "keep");
  testing::write_file(settings, R"({"keep":true})");
  // The s suffix makes a std::string of the literal's full length; a plain literal would end at
  // the NUL when appended. Read only up to that byte, nul_file names victimdir itself, so a
  // permanent delete would take both files, and nul_backup names settings.json.
  const std::string nul_file = victim_dir.string() + "\0/one.bin"s;
  const std::string nul_backup = settings.string() + "\0.bak"s;
  const std::string nul_dir = tmp_.path().string() + "/dl\0x"s;

  struct Case {
    std::string command;
    json args;
  };
  // The NUL sits in different places: a direct argument, a base directory, a category's directory,
  // a record's dir and its meta (itself JSON text), and the dir and out options for the engine. A
  // new command that takes a path belongs in this table.
  const std::vector<Case> cases{
      {"delete_path", {{"path", nul_file}, {"mode", "permanent"}}},
      {"delete_path", {{"path", nul_file}, {"mode", "trash"}}},
      {"write_settings_backup_file", {{"path", nul_backup}, {"content", "overwritten"}}},
      {"read_settings_backup_file", {{"path", nul_backup}}},
      {"open_path_normalized", {{"path", nul_file}}},
      {"show_item_in_dir", {{"path", nul_file}}},
      {"list_dir_files", {{"path", victim_dir.string() + "\0/x"s}}},
      {"read_local_file", {{"path", nul_file}}},
      {"validate_file_categories",
       {{"categories", json::array({path_category("Video", "relative")})}, {"baseDir", nul_dir}}},
      {"validate_file_categories",
       {{"categories", json::array({path_category(nul_dir, "absolute")})},
        {"baseDir", tmp_.path().string()}}},
      {"resolve_file_category",
       {{"candidates", json::array({{{"path", "a.bin"}}})},
        {"categories", json::array({path_category("Video", "relative")})},
        {"baseDir", nul_dir}}},
      {"history_add_record",
       {{"record",
         {{"gid", "00000000000000a1"},
          {"name", "one.bin"},
          {"status", "complete"},
          {"dir", victim_dir.string() + "\0"s},
          {"meta", json{{"files", json::array({{{"path", nul_file}}})}}.dump()}}}}},
      // The zip would overwrite the file before the NUL.
      {"export_diagnostic_logs", {{"savePath", settings.string() + "\0.zip"s}}},
      // The engine would write beside the folder.
      {"aria2_add_uri",
       {{"uris", json::array({"http://127.0.0.1:9/a.bin"})}, {"options", {{"dir", nul_dir}}}}},
      {"aria2_add_uri",
       {{"uris", json::array({"http://127.0.0.1:9/a.bin"})},
        {"options", {{"out", "a.bin\0.sh"s}}}}},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(command + " " + args.dump());
    auto error = testing::call_command_err(*app_, table_, command, args);
    ASSERT_TRUE(error.contains("InvalidInput"));
    // Only the end of the text is compared, so what a command puts in front of it may differ.
    EXPECT_TRUE(error["InvalidInput"].get<std::string>().ends_with("must not contain a NUL byte"))
        << error.dump();
  }
  // The right error alone is not enough: these checks show that no command acted before refusing,
  // neither on the files nor through the shell.
  EXPECT_TRUE(stdfs::exists(victim_dir / "one.bin"));
  EXPECT_TRUE(stdfs::exists(victim_dir / "two.bin"));
  EXPECT_EQ(testing::read_file(settings), R"({"keep":true})");
  EXPECT_TRUE(shell_->actions().empty());
}

TEST_F(PathCommandsTest, DeletePathAnswersFromTheBlockingPoolOnceTheTreeIsGone) {
  const stdfs::path tree = tmp_.path() / "tree";
  // Fifty files one level down make this a recursive delete with some work in it, so a reply sent
  // too early could still find the tree there.
  for (int i = 0; i < 50; ++i) testing::write_file(tree / "d" / std::to_string(i), "x");
  // The callback hands over the thread it runs on together with the reply. It shares ownership of
  // the promise, so a reply that comes after the wait below has timed out still finds it alive.
  auto promise = std::make_shared<std::promise<std::pair<Reply, std::thread::id>>>();
  auto answered = promise->get_future();
  ASSERT_TRUE(
      invoke_dispatcher(*app_, table_,
                        Invoke{"delete_path", json{{"path", tree.string()}, {"mode", "permanent"}},
                               [promise](Reply r) {
                                 promise->set_value({std::move(r), std::this_thread::get_id()});
                               }}));
  // The wait is bounded: a reply that never comes fails the test after ten seconds, where get()
  // alone would hang.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [reply, thread] = answered.get();
  EXPECT_EQ(reply, Reply(json(true)));
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_FALSE(stdfs::exists(tree));
  // The command is not marked async in the table although it answers from another thread, so
  // is_async does not tell where a reply comes from.
  EXPECT_FALSE(table_.is_async("delete_path"));
}

}  // namespace
}  // namespace kestrune::commands
