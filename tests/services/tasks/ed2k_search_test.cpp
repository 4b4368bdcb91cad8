// ED2K search against the scripted engine, with the temporary-files directory
// in the test's sandbox: the search start (keyword, options, search directory),
// results, cleanup, and the sweep of leftover directories with symbolic links
// planted in them.

#include "services/tasks/ed2k_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "services/tasks/task_fixture.h"

namespace kestrune::tasks {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScriptedReply;
using namespace std::chrono_literals;

// Runs the ED2K search commands through the dispatcher and checks both the engine's requests and
// the directories on disk. A start sweeps leftovers, creates a directory, sends its path to the
// engine and registers it under the returned gid; cleanup ends the search and removes that
// directory. A sweep spares a directory while its start is in progress or its gid is registered.
// The register is reached by gid without the app, so tests release what they registered and do not
// clean up themselves.
class Ed2kSearchTest : public testing::TaskServiceTest {
 protected:
  // The directory is created and set as the preference here, before a test can start a search.
  Ed2kSearchTest() : temp_(tmp_.path() / "temp") {
    fs::create_directories(temp_);
    set_preferences({{"tempFilesDir", temp_.string()}});
  }

  // Entries of the temporary-files directory that look like search directories.
  std::vector<fs::path> search_dirs() const {
    // Entries are judged by name alone, so a regular file or a link with the prefix is counted
    // too.
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(temp_)) {
      if (entry.path().filename().string().starts_with(kEd2kSearchDirPrefix)) {
        out.push_back(entry.path());
      }
    }
    return out;
  }

  // The options object of the last ed2kSearch call.
  json last_search_params() const {
    // The params are positional, with the keyword at 0 and the options at 1. Without a call the
    // result is a null json.
    auto calls = engine_.requests_for("aria2.ed2kSearch");
    return calls.empty() ? json() : calls.back().params;
  }

  fs::path temp_;
};

TEST_F(Ed2kSearchTest, ABlankKeywordIsRefusedBeforeAnythingIsTouched) {
  testing::write_file(temp_ / "kestrune-ed2k-search-old000" / "x", "left over");
  // The keyword is nothing but whitespace, so trimming leaves it empty. The refusal comes before
  // the sweep and before any request.
  EXPECT_EQ(err("aria2_ed2k_search", {{"keyword", " \t \n"}}),
            (json{{"Aria2", "ED2K search keyword is empty"}}));
  EXPECT_EQ(engine_.request_count(), 0u);
  EXPECT_TRUE(fs::exists(temp_ / "kestrune-ed2k-search-old000"));  // not even swept
}

TEST_F(Ed2kSearchTest, TheEngineGetsTheTrimmedKeywordAndAnOptionObjectWithTheSearchDirectory) {
  const fs::path data = shell_->paths().app_data_dir / "ed2k";
  struct Row {
    json args;
    json expected_extra;  // members beyond dir and the two bootstrap lists
    std::string server_list;
  };
  // Options that are null or an array count as none given. From an object, type passes through and
  // the caller's server list replaces the default, but the caller's dir is overridden by the
  // search directory.
  const Row rows[] = {
      {{{"keyword", "  free software \t"}}, json::object(), (data / "server.met").string()},
      {{{"keyword", "free software"}, {"options", nullptr}},
       json::object(),
       (data / "server.met").string()},
      {{{"keyword", "free software"}, {"options", json::array({1})}},
       json::object(),
       (data / "server.met").string()},
      {{{"keyword", "free software"},
        {"options", {{"dir", "/home/me"}, {"ed2k-server-list", "/mine.met"}, {"type", "Audio"}}}},
       {{"type", "Audio"}},
       "/mine.met"},
  };
  int n = 0;
  for (const auto& [args, extra, server_list] : rows) {
    SCOPED_TRACE(args.dump());
    // Fifteen fixed characters and one digit make a 16-digit hexadecimal gid, which can be
    // registered. This holds for up to ten rows.
    const std::string gid = fmt::format("00000000000000a{}", n++);
    engine_.on("aria2.ed2kSearch", ScriptedReply::result(gid));
    EXPECT_EQ(ok("aria2_ed2k_search", args), json(gid));
    const json params = last_search_params();
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0], "free software");
    const json& options = params[1];
    const fs::path dir = options.at("dir").get<std::string>();
    EXPECT_EQ(dir.parent_path(), temp_);
    EXPECT_TRUE(fs::is_directory(dir));
    // The name is the prefix followed by a suffix of six characters.
    EXPECT_EQ(dir.filename().string().size(), kEd2kSearchDirPrefix.size() + 6);
    // The whole object is compared, so an option that slipped through or went missing fails the
    // row as well as a wrong value.
    json expected = extra;
    expected["dir"] = dir.string();
    expected["ed2k-server-list"] = server_list;
    expected["ed2k-node-list"] = (data / "nodes.dat").string();
    EXPECT_EQ(options, expected);
    EXPECT_EQ(registered_ed2k_search_temp_dir(gid), dir);
    release_ed2k_search_temp_dir(gid);
  }
}

TEST_F(Ed2kSearchTest, TheTemporaryFilesDirectoryIsTheTrimmedPreferenceElseTheSystemOne) {
  const char* tmpdir = std::getenv("TMPDIR");
  // The expected system directory is worked out from the environment of the test run; an empty
  // TMPDIR counts as unset.
  const fs::path system = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : "/tmp";
  // Padding around a path is trimmed. Blanks, a number and null all fall back to the system
  // directory.
  const json rows[][2] = {
      {json("  " + temp_.string() + "  "), json(temp_.string())},
      {json("   "), json(system.string())},
      {json(42), json(system.string())},
      {json(nullptr), json(system.string())},
  };
  for (const auto& [value, expected] : rows) {
    SCOPED_TRACE(value.dump());
    set_preferences({{"tempFilesDir", value}});
    EXPECT_EQ(ed2k_search_temp_dir(*app_).string(), expected.get<std::string>());
  }
}

TEST_F(Ed2kSearchTest, ASecondSearchLeavesTheRunningSearchsDirectoryAlone) {
  // The two replies are used up in order, one for each start.
  engine_.on_next("aria2.ed2kSearch", ScriptedReply::result("00000000000000b1"));
  engine_.on_next("aria2.ed2kSearch", ScriptedReply::result("00000000000000b2"));
  ASSERT_EQ(ok("aria2_ed2k_search", {{"keyword", "one"}}), json("00000000000000b1"));
  const auto first = registered_ed2k_search_temp_dir("00000000000000b1");
  ASSERT_TRUE(first);
  ASSERT_EQ(ok("aria2_ed2k_search", {{"keyword", "two"}}), json("00000000000000b2"));
  // The second start swept the directory, and the first search's entry survived because its gid is
  // registered.
  EXPECT_TRUE(fs::is_directory(*first));
  EXPECT_EQ(search_dirs().size(), 2u);

  // Ending the first search removes its directory and nothing else.
  engine_.on("aria2.forceRemove", ScriptedReply::result("00000000000000b1"));
  EXPECT_EQ(ok("aria2_cleanup_ed2k_search", {{"gid", "00000000000000b1"}}), json(nullptr));
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_FALSE(registered_ed2k_search_temp_dir("00000000000000b1"));
  // What remains is the second search's directory, still registered until the release below.
  EXPECT_EQ(search_dirs().size(), 1u);
  release_ed2k_search_temp_dir("00000000000000b2");
}

TEST_F(Ed2kSearchTest, ASearchStillStartingKeepsItsDirectoryThroughAnotherStartsSweep) {
  // The first start is answered after 800ms and the second at once, so the second runs from
  // beginning to end while the first has no gid yet.
  engine_.on_next("aria2.ed2kSearch", ScriptedReply::result("00000000000000c1").after(800ms));
  engine_.on("aria2.ed2kSearch", ScriptedReply::result("00000000000000c2"));
  // The promise is shared with the callback, so it outlives the test body if an assertion leaves
  // early while the slow reply is on its way.
  auto promise = std::make_shared<std::promise<commands::Reply>>();
  auto slow = promise->get_future();
  ASSERT_TRUE(commands::invoke_dispatcher(
      *app_, table_,
      commands::Invoke{"aria2_ed2k_search", json{{"keyword", "slow"}},
                       [promise](commands::Reply r) { promise->set_value(std::move(r)); }}));
  // Once the request has reached the engine, the slow search's directory exists and its path can
  // be read from the params.
  ASSERT_TRUE(engine_.wait_for_requests(1, 5s));
  const fs::path starting = last_search_params()[1]["dir"].get<std::string>();
  EXPECT_EQ(ok("aria2_ed2k_search", {{"keyword", "fast"}}), json("00000000000000c2"));
  // No gid covers this directory yet. What spares it from the sweep is the ownership taken when it
  // was created.
  EXPECT_TRUE(fs::is_directory(starting));
  ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(slow.get(), commands::Reply(json("00000000000000c1")));
  // When the reply arrives, the directory passes from the starting call to the register under its
  // gid.
  EXPECT_EQ(registered_ed2k_search_temp_dir("00000000000000c1"), starting);
  release_ed2k_search_temp_dir("00000000000000c1");
  release_ed2k_search_temp_dir("00000000000000c2");
}

TEST_F(Ed2kSearchTest, ANewDirectoryIsOwnedFromTheMomentItExists) {
  // A sweep running on another worker right after the directory appears, before
  // the search is handed to the engine, must already find it owned.
  auto created = create_ed2k_search_temp_dir(*app_);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  // The path is copied now because the owning object is moved away further down.
  const fs::path dir = created->path();
  sweep_ed2k_search_temp_dirs(*app_);
  EXPECT_TRUE(fs::is_directory(dir));

  // Once its start is over (moved-from copies release nothing twice), it is a leftover.
  { auto moved = std::move(*created); }
  // The inner scope took the ownership over and ended it. With no gid registered either, the sweep
  // now treats the directory as a leftover.
  sweep_ed2k_search_temp_dirs(*app_);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Ed2kSearchTest, AFailedStartRemovesItsDirectoryAndReturnsTheEngineError) {
  engine_.on("aria2.ed2kSearch", ScriptedReply::error(1, "ED2K is not enabled"));
  EXPECT_EQ(err("aria2_ed2k_search", {{"keyword", "x"}}),
            (json{{"Rpc", {{"code", 1}, {"message", "ED2K is not enabled"}, {"data", nullptr}}}}));
  // No later sweep is involved here: the failed start removes its own directory before it returns.
  EXPECT_TRUE(search_dirs().empty());
}

TEST_F(Ed2kSearchTest, AnUnregistrableGidIsReturnedAndItsDirectoryLeftToTheNextSweep) {
  engine_.on_next("aria2.ed2kSearch", ScriptedReply::result("not-hex!"));
  // The engine accepted the search, so its gid is handed back even though it is not hexadecimal
  // and cannot be a key in the register.
  EXPECT_EQ(ok("aria2_ed2k_search", {{"keyword", "x"}}), json("not-hex!"));
  const fs::path dir = last_search_params()[1]["dir"].get<std::string>();
  // The search may be writing here, so the start does not delete it.
  EXPECT_TRUE(fs::is_directory(dir));
  engine_.on("aria2.ed2kSearch", ScriptedReply::result("00000000000000d1"));
  // This start's sweep finds the first directory without an owner and removes it.
  ok("aria2_ed2k_search", {{"keyword", "y"}});
  EXPECT_FALSE(fs::exists(dir));
  release_ed2k_search_temp_dir("00000000000000d1");
}

TEST_F(Ed2kSearchTest, TheSweepRemovesPrefixedEntriesWithoutFollowingLinks) {
  // Outside the temporary-files directory: must survive every link to it.
  const fs::path outside = tmp_.path() / "outside";
  testing::write_file(outside / "precious.txt", "keep me");
  testing::write_file(outside / "sub" / "deep.txt", "keep me too");

  // A leftover with nested content and links planted at several depths.
  const fs::path leftover = temp_ / "kestrune-ed2k-search-AbC123";
  testing::write_file(leftover / "results.dat", "r");
  testing::write_file(leftover / "a" / "b" / "c.part", "p");
  fs::create_directory_symlink(outside, leftover / "link-to-outside");
  // Links sit at several depths because the removal descends into real directories. Following one
  // of them would delete the files under outside.
  fs::create_directory_symlink(outside / "sub", leftover / "a" / "b" / "link-to-sub");
  fs::create_symlink(outside / "precious.txt", leftover / "a" / "file-link");
  // A prefixed link itself, pointing outside.
  fs::create_directory_symlink(outside, temp_ / "kestrune-ed2k-search-Link00");
  // Names at the edge of the prefix rule, and a regular file with the prefix.
  fs::create_directory(temp_ / "kestrune-ed2k-search-");
  // The bare prefix with nothing after it still matches and goes. This name is two characters
  // short of the prefix and stays.
  fs::create_directory(temp_ / "kestrune-ed2k-searc");
  // The prefix alone is not enough: a regular file is skipped with a debug line, not deleted.
  testing::write_file(temp_ / "kestrune-ed2k-search-file01", "a file");
  fs::create_directory(temp_ / "unrelated");

  testing::CapturedLog logs;
  sweep_ed2k_search_temp_dirs(*app_);

  // symlink_status asks about the entry itself. A plain exists() follows links and would report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(leftover)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_ / "kestrune-ed2k-search-Link00")));
  EXPECT_FALSE(fs::exists(temp_ / "kestrune-ed2k-search-"));
  EXPECT_TRUE(fs::exists(temp_ / "kestrune-ed2k-searc"));
  EXPECT_TRUE(fs::is_regular_file(temp_ / "kestrune-ed2k-search-file01"));
  EXPECT_TRUE(fs::exists(temp_ / "unrelated"));
  // Checks the contents and not just the presence, so a file emptied through a link would be
  // noticed.
  EXPECT_EQ(testing::read_file(outside / "precious.txt"), "keep me");
  EXPECT_EQ(testing::read_file(outside / "sub" / "deep.txt"), "keep me too");
  EXPECT_EQ(logs.count(log::Level::Debug, testing::kAria2CommandsLogTarget,
                       "ed2k: search temp dir cleanup skipped path=" +
                           (temp_ / "kestrune-ed2k-search-file01").string()),
            1u);
}

TEST_F(Ed2kSearchTest, CleanupOfALinkPathRemovesTheLinkAndAMissingPathIsSilent) {
  const fs::path target = tmp_.path() / "target";
  testing::write_file(target / "f", "keep");
  const fs::path link = tmp_.path() / "link";
  fs::create_directory_symlink(target, link);
  testing::CapturedLog logs;
  cleanup_ed2k_search_temp_dir(link);
  // A path that is not there counts as already cleaned, so it must not leave a skip line.
  cleanup_ed2k_search_temp_dir(tmp_.path() / "never-there");
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(testing::read_file(target / "f"), "keep");
  EXPECT_EQ(logs.count(log::Level::Debug, testing::kAria2CommandsLogTarget,
                       "ed2k: search temp dir cleanup skipped"),
            0u);
}

TEST_F(Ed2kSearchTest, ResultsAreTheEnginesValueUnchanged) {
  const json results{{"status", "done"}, {"items", json::array({{{"name", "a.iso"}}})}};
  engine_.on("aria2.getEd2kSearchResults", ScriptedReply::result(results));
  EXPECT_EQ(ok("aria2_get_ed2k_search_results", {{"gid", "00000000000000e1"}}), results);
  // The gid is the single parameter.
  EXPECT_EQ(engine_.requests_for("aria2.getEd2kSearchResults").back().params,
            json::array({"00000000000000e1"}));
  // A null result is reported as a missing one, not passed on as an empty answer.
  engine_.on("aria2.getEd2kSearchResults", ScriptedReply::result(nullptr));
  EXPECT_EQ(err("aria2_get_ed2k_search_results", {{"gid", "00000000000000e1"}}),
            (json{{"Aria2", "Missing JSON-RPC result"}}));
}

TEST_F(Ed2kSearchTest, CleanupFallsBackToRemovingTheResultAndNeverFails) {
  struct Row {
    bool force_ok;
    bool remove_ok;
    std::vector<std::string> calls;
    std::size_t debug_lines;
  };
  // A successful forced removal ends the cleanup. When it fails, the stored result is removed
  // instead, and each failed call leaves one debug line.
  const Row rows[] = {
      {true, true, {"aria2.forceRemove"}, 0},
      {false, true, {"aria2.forceRemove", "aria2.removeDownloadResult"}, 1},
      {false, false, {"aria2.forceRemove", "aria2.removeDownloadResult"}, 2},
  };
  for (const auto& [force_ok, remove_ok, calls, debug_lines] : rows) {
    SCOPED_TRACE(fmt::format("force={} remove={}", force_ok, remove_ok));
    const std::string gid = "00000000000000f1";
    const fs::path dir = temp_ / "kestrune-ed2k-search-reg001";
    // Recreated and registered again for each row, because the cleanup of the row before removed
    // both. The inner directory makes the removal recursive.
    fs::create_directories(dir / "inner");
    remember_ed2k_search_temp_dir(gid, dir);
    // Drops the previous row's requests, so methods() lists this row's calls alone.
    engine_.clear_requests();
    engine_.on("aria2.forceRemove",
               force_ok ? ScriptedReply::result(gid) : ScriptedReply::error(1, "GID is not found"));
    engine_.on("aria2.removeDownloadResult",
               remove_ok ? ScriptedReply::result("OK") : ScriptedReply::error(1, "Not found"));
    testing::CapturedLog logs;
    // The command answers null even when both engine calls fail.
    EXPECT_EQ(ok("aria2_cleanup_ed2k_search", {{"gid", gid}}), json(nullptr));
    EXPECT_EQ(methods(), calls);
    // The two messages are counted together: 0 lines when the first call works, 1 when the
    // fallback is needed and works, 2 when both fail.
    EXPECT_EQ(logs.count(log::Level::Debug, testing::kAria2CommandsLogTarget,
                         "ed2k: force_remove search gid=") +
                  logs.count(log::Level::Debug, testing::kAria2CommandsLogTarget,
                             "ed2k: remove_download_result search gid="),
              debug_lines);
    // The directory goes in all three rows, whatever the engine answered.
    EXPECT_FALSE(fs::exists(dir));
  }
}

TEST_F(Ed2kSearchTest, ANonHexadecimalGidIsNeverRegisteredNorReleased) {
  const fs::path dir = temp_ / "kestrune-ed2k-search-nothex";
  fs::create_directory(dir);
  // The gid is ignored without an error; the lookup below shows that nothing was stored.
  remember_ed2k_search_temp_dir("zz-not-hex", dir);
  EXPECT_FALSE(registered_ed2k_search_temp_dir("zz-not-hex"));
  engine_.on("aria2.forceRemove", ScriptedReply::result("zz-not-hex"));
  EXPECT_EQ(ok("aria2_cleanup_ed2k_search", {{"gid", "zz-not-hex"}}), json(nullptr));
  EXPECT_EQ(methods(), std::vector<std::string>{"aria2.forceRemove"});
  // The engine is still asked to remove the search, but with no register entry the cleanup has no
  // directory to delete.
  EXPECT_TRUE(fs::is_directory(dir));
}

}  // namespace
}  // namespace kestrune::tasks
