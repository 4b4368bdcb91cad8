/*
 * Runs the configuration commands through the dispatcher and checks what they leave behind: the
 * reply, the stores, the files on disk, the log lines and the events. Each test prepares stores or
 * files in the app's data directory, sends a command and waits for its reply, then opens the
 * stores again or reads the files. Covered are the factory reset, replacing the system config,
 * settings backups, the engine's conf path and refreshing the runtime config. The refresh tests
 * put a RuntimeConfigState into the app first, and one test checks which thread the writes answer
 * on.
 */
#include "commands/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/log.h"
#include "commands/dispatcher.h"
#include "services/config/runtime_config.h"
#include "services/config/store.h"
#include "support/captured_log.h"
#include "support/fixtures.h"

namespace kestrune::commands {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Combines the app fixture with a full command table and a log capture, so a test can send any
// registered command by name and look at its log lines afterwards.
class ConfigCommandsTest : public testing::AppTest {
 protected:
  ConfigCommandsTest() { register_all_commands(table_); }

  // Keeps the order of the log, which is why a test can take back() as the newest line of a
  // target.
  [[nodiscard]] std::vector<testing::LogRecord> records_from(std::string_view target) const {
    std::vector<testing::LogRecord> out;
    for (auto& r : log_.records()) {
      if (r.target == target) out.push_back(std::move(r));
    }
    return out;
  }

  // Turns the callback style of the dispatcher into a plain call: the reply may come from another
  // thread, and get() waits for it. A command that never replies would block here, as the local
  // promise stays alive and the future cannot report it as broken.
  Reply call(const std::string& name, json args = json::object()) {
    // Shared with the callback because get() can return while set_value is still finishing on the
    // other thread; a promise owned by this frame alone could be destroyed under it.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    const bool handled = invoke_dispatcher(
        *app_, table_,
        Invoke{name, std::move(args), [promise](Reply r) { promise->set_value(std::move(r)); }});
    EXPECT_TRUE(handled) << name;
    return future.get();
  }

  // Asks the app for the store on every call, so a check after a command looks at what the app
  // holds by then and not at a handle from before.
  std::shared_ptr<config::ConfigStore> store(std::string_view name) {
    auto s = config::open_store(*app_, name);
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  fs::path data_dir() const { return shell_->paths().app_data_dir; }

  // As a member it records before the test body starts, so the counts in a test cover all commands
  // of its body.
  testing::CapturedLog log_;
  CommandTable table_;
};

// Fills all three stores and four cache files, then checks what goes and what stays.
TEST_F(ConfigCommandsTest, FactoryResetEmptiesStoresAndRemovesCaches) {
  store(config::kUserStore)->set("theme", "dark");
  store(config::kSystemStore)->set("dir", "/data");
  store(config::kConfigStore)->set("preferences", json{{"locale", "de"}});
  testing::write_file(data_dir() / "download.session", "gid\n");
  testing::write_file(data_dir() / "engine" / "state" / "dht.dat", "x");
  testing::write_file(data_dir() / "bt" / "peer-blocklist.txt", "1.2.3.4\n");
  testing::write_file(data_dir() / "ed2k" / "server.met", "x");

  EXPECT_EQ(call("factory_reset"), Reply(json(nullptr)));

  for (auto name : {config::kUserStore, config::kSystemStore, config::kConfigStore}) {
    EXPECT_EQ(store(name)->size(), 0u) << name;
  }
  // The reset differs by directory: engine loses only its state folder and bt only the blocklist,
  // while ed2k goes as a whole.
  EXPECT_FALSE(fs::exists(data_dir() / "download.session"));
  EXPECT_FALSE(fs::exists(data_dir() / "engine" / "state"));
  EXPECT_TRUE(fs::exists(data_dir() / "engine"));
  EXPECT_FALSE(fs::exists(data_dir() / "bt" / "peer-blocklist.txt"));
  EXPECT_TRUE(fs::exists(data_dir() / "bt"));
  EXPECT_FALSE(fs::exists(data_dir() / "ed2k"));
  const auto warns = records_from("kestrune_lib::commands::config");
  // Stops the test before warns[0] is read from an empty list, and shows that the reset writes a
  // single line under this target.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(warns[0].message, "config:factory-reset");
}

// The cache files are absent here, which must not count as a failure. The refresh after the reset
// then finds no preferences.
TEST_F(ConfigCommandsTest, FactoryResetWithNothingToRemoveThenRefreshFails) {
  auto& state = app_->emplace<config::RuntimeConfigState>();
  // Loaded by the first refresh, this true is the value the last check looks for again.
  store(config::kConfigStore)->set("preferences", json{{"keepAwake", true}});
  EXPECT_EQ(call("refresh_runtime_config"), Reply(json(nullptr)));

  EXPECT_EQ(call("factory_reset"), Reply(json(nullptr)));
  EXPECT_EQ(call("refresh_runtime_config"),
            Reply(std::unexpected(json{{"Store", "No preferences key in config store"}})));
  // A refresh that fails leaves the earlier snapshot in place, so keepAwake still holds although
  // the store behind it is empty.
  EXPECT_TRUE(run(config::runtime_config_snapshot(state)).keep_awake);
}

TEST_F(ConfigCommandsTest, FactoryResetSucceedsOnDamagedFilesAndKeepsThemAside) {
  // Three kinds of damage: an object that breaks off before its closing braces, valid JSON that is
  // an array and not an object, and a byte that cannot occur in UTF-8.
  testing::write_file(data_dir() / "config.json", R"({"preferences": {"locale": "de")");
  testing::write_file(data_dir() / "system.json", "[]");
  testing::write_file(data_dir() / "user.json", "\xff");

  EXPECT_EQ(call("factory_reset"), Reply(json(nullptr)));

  std::set<std::string> damaged;
  for (const auto& entry : fs::directory_iterator(data_dir())) {
    const auto name = entry.path().filename().string();
    // Cuts the name at its second dot: in config.json.damaged- plus a suffix the dots are at 6 and
    // 11, so the first 11 characters, config.json, remain. The suffix varies and is not compared.
    if (name.find(".damaged-") != std::string::npos)
      damaged.insert(name.substr(0, name.find('.', name.find('.') + 1)));
  }
  EXPECT_EQ(damaged, (std::set<std::string>{"config.json", "system.json", "user.json"}));
  for (auto name : {config::kUserStore, config::kSystemStore, config::kConfigStore}) {
    EXPECT_EQ(store(name)->size(), 0u) << name;
  }
  // The set above would hide a file set aside twice; three events show one report for each store.
  EXPECT_EQ(shell_->events_named("settings:damaged").size(), 3u);
}

// Shows the order of the reset: the stores are emptied first, then the files are removed one after
// the other, and the first failure ends the work.
TEST_F(ConfigCommandsTest, FactoryResetStopsAtAFailedRemoval) {
  store(config::kConfigStore)->set("preferences", json::object());
  // A directory where the cache file belongs cannot be deleted as a file.
  fs::create_directories(data_dir() / "bt" / "peer-blocklist.txt" / "x");
  // Comes after the blocklist in the reset, so it has to survive when that removal fails.
  testing::write_file(data_dir() / "ed2k" / "nodes.dat", "x");
  auto reply = call("factory_reset");
  ASSERT_FALSE(reply.has_value());
  ASSERT_TRUE(reply.error().contains("Io"));
  // Emptied although the command as a whole reports an error; nothing is rolled back.
  EXPECT_EQ(store(config::kConfigStore)->size(), 0u);
  EXPECT_TRUE(fs::exists(data_dir() / "ed2k" / "nodes.dat"));
}

TEST_F(ConfigCommandsTest, ReplaceSystemConfigStoresExactlyTheGivenObject) {
  // This key has to be gone afterwards, which tells a replacement from a merge.
  store(config::kSystemStore)->set("old", 1);
  EXPECT_EQ(call("replace_system_config",
                 json{{"config", {{"max-overall-download-limit", "1M"}, {"dir", "/data"}}}}),
            Reply(json(nullptr)));
  const json expected = {{"max-overall-download-limit", "1M"}, {"dir", "/data"}};
  // Compares the open store and then the file, so the command has saved the new object by the time
  // it replies.
  EXPECT_EQ(store(config::kSystemStore)->entries(), expected);
  EXPECT_EQ(json::parse(testing::read_file(data_dir() / "system.json")), expected);
  auto debug = records_from("kestrune_lib::commands::config");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].message, "config:replace-system keys=2");

  // Values that are not objects are taken as an empty config and not refused. The first round
  // clears the two keys stored above; the others start from an empty store. Log lines pile up over
  // the rounds, so only the newest is compared.
  for (const json& other : {json(nullptr), json::array(), json("x"), json(3)}) {
    SCOPED_TRACE(other.dump());
    EXPECT_EQ(call("replace_system_config", json{{"config", other}}), Reply(json(nullptr)));
    EXPECT_EQ(store(config::kSystemStore)->size(), 0u);
    EXPECT_EQ(records_from("kestrune_lib::commands::config").back().message,
              "config:replace-system keys=0");
  }
  // A missing config is an argument error, unlike the explicit null accepted in the loop.
  EXPECT_EQ(
      call("replace_system_config"),
      Reply(std::unexpected(json("invalid args `config` for command `replace_system_config`: "
                                 "command replace_system_config missing required key config"))));
}

// The é checks that text beyond ASCII comes back unchanged.
TEST_F(ConfigCommandsTest, SettingsBackupRoundTrip) {
  const auto path = tmp_.path() / "backup.json";
  EXPECT_EQ(call("write_settings_backup_file",
                 json{{"path", path.string()}, {"content", "{\"a\":\"é\"}"}}),
            Reply(json(nullptr)));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 0777 drops the file type bits from st_mode, leaving only the permissions; 0600 lets
  // the owner read and write and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(call("read_settings_backup_file", json{{"path", path.string()}}),
            Reply(json("{\"a\":\"é\"}")));
  // Truncates an existing file, which becomes owner-only too.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // Empty content is a valid backup: the old text must be gone, and the mode goes from 0644 back
  // to 0600.
  EXPECT_EQ(call("write_settings_backup_file", json{{"path", path.string()}, {"content", ""}}),
            Reply(json(nullptr)));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(call("read_settings_backup_file", json{{"path", path.string()}}), Reply(json("")));
}

TEST_F(ConfigCommandsTest, SettingsBackupErrors) {
  // The parent directory does not exist, and the write reports that instead of creating it.
  const auto missing_dir = tmp_.path() / "absent" / "backup.json";
  EXPECT_EQ(
      call("write_settings_backup_file", json{{"path", missing_dir.string()}, {"content", "x"}}),
      Reply(std::unexpected(json{{"Io",
                                  "Failed to write settings backup: No such file or "
                                  "directory (os error 2)"}})));
  EXPECT_EQ(call("read_settings_backup_file", json{{"path", missing_dir.string()}}),
            Reply(std::unexpected(json{{"Io",
                                        "Failed to read settings backup: No such file or "
                                        "directory (os error 2)"}})));
  // A blank or relative path is refused: nothing lands in the working directory.
  const std::pair<std::string, std::string> refused[] = {
      {"", "No file was chosen"},
      {"   ", "No file was chosen"},
      {"backup.json", "The path must be an absolute file path"},
      {"./sub/backup.json", "The path must be an absolute file path"},
  };
  // Counted before the loop, so that a file created by any refused path would change the number
  // compared after it.
  const auto before = std::distance(fs::directory_iterator(fs::current_path()), {});
  for (const auto& [path, reason] : refused) {
    SCOPED_TRACE("'" + path + "'");
    EXPECT_EQ(call("write_settings_backup_file", json{{"path", path}, {"content", "x"}}),
              Reply(std::unexpected(json{{"Io", "Failed to write settings backup: " + reason}})));
    EXPECT_EQ(call("read_settings_backup_file", json{{"path", path}}),
              Reply(std::unexpected(json{{"Io", "Failed to read settings backup: " + reason}})));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::current_path()), {}), before);
  // Looks by name for the file that the path of three blanks would have created.
  EXPECT_FALSE(fs::exists("   "));
  const auto binary = tmp_.path() / "binary.json";
  // 0xc3 opens a two-byte UTF-8 character, but the bracket after it is no continuation byte, so
  // the file is refused as a whole and the leading ok is not returned.
  testing::write_file(binary, "ok\xc3(");
  EXPECT_EQ(call("read_settings_backup_file", json{{"path", binary.string()}}),
            Reply(std::unexpected(json{
                {"Io", "Failed to read settings backup: stream did not contain valid UTF-8"}})));
}

// The window's thread must never wait on a flush to disk: the writes run on
// the blocking pool, and the page's answer comes once the file is written.
TEST_F(ConfigCommandsTest, SettingsWritesRunOffTheCallingThreadAndAnswerOnceWritten) {
  const auto backup = tmp_.path() / "backup.json";
  const auto autostart = tmp_.path() / "config" / "autostart" / "Kestrune.desktop";
  // A missing file reads as (absent), which contains none of the texts the checks below search
  // for.
  auto file_text = [](const fs::path& path) {
    return fs::exists(path) ? testing::read_file(path) : std::string("(absent)");
  };
  // Gives the factory reset at the end of the list a file to remove; its check is that this file
  // is gone.
  testing::write_file(data_dir() / "download.session", "gid\n");
  store(config::kConfigStore)->set("preferences", json{{"locale", "de"}});
  struct Case {
    std::string command;
    json args;
    std::function<bool()> written;  // read inside the reply callback
  };
  // The order matters: enable creates the entry that disable then removes, and the factory reset
  // comes last because it empties the stores the earlier cases rely on.
  const std::vector<Case> cases{
      {"plugin:store|save",
       {{"path", "config.json"}},
       [&] { return file_text(data_dir() / "config.json").find("\"de\"") != std::string::npos; }},
      {"replace_system_config",
       {{"config", {{"dir", "/data"}}}},
       [&] {
         return json::parse(file_text(data_dir() / "system.json")) == json{{"dir", "/data"}};
       }},
      {"write_settings_backup_file",
       {{"path", backup.string()}, {"content", "{\"a\":1}"}},
       [&] { return file_text(backup) == "{\"a\":1}"; }},
      {"plugin:autostart|enable", json::object(),
       [&] { return file_text(autostart).find("--autostart") != std::string::npos; }},
      {"plugin:autostart|disable", json::object(), [&] { return !fs::exists(autostart); }},
      {"factory_reset", json::object(),
       [&] { return !fs::exists(data_dir() / "download.session"); }},
  };
  const auto caller = std::this_thread::get_id();
  for (const auto& [command, args, written] : cases) {
    SCOPED_TRACE(command);
    // Everything is collected inside the callback, at the moment the command answers, and compared
    // later on the test's own thread.
    struct Answer {
      Reply reply;
      std::thread::id thread;
      bool written = false;
    };
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    ASSERT_TRUE(invoke_dispatcher(
        *app_, table_,
        Invoke{command, args, [promise, &written](Reply r) {
                 // The file is checked here and not after get(), where a write still running at
                 // the time of the answer might have finished and gone unnoticed. The reference to
                 // written stays valid because cases outlives the loop and each round waits for
                 // its answer.
                 promise->set_value(Answer{std::move(r), std::this_thread::get_id(), written()});
               }}));
    const auto answer = answered.get();
    EXPECT_EQ(answer.reply, Reply(json(nullptr)));
    // Compares with the thread that called the dispatcher, which stands for the window's thread in
    // this test.
    EXPECT_NE(answer.thread, caller);
    EXPECT_TRUE(answer.written);
  }
}

TEST_F(ConfigCommandsTest, EngineConfPathIsReportedNotWritten) {
  EXPECT_EQ(call("get_engine_conf_path"),
            Reply(json((shell_->paths().app_local_data_dir / "engine" / "aria2.conf").string())));
  // Asking for the path must not create even the directory it lies in.
  EXPECT_FALSE(fs::exists(shell_->paths().app_local_data_dir / "engine"));
}

// Two failures with the same Store kind but different texts: first the key is absent, then it is
// there but does not parse.
TEST_F(ConfigCommandsTest, RefreshRuntimeConfigReportsStoreErrors) {
  app_->emplace<config::RuntimeConfigState>();
  EXPECT_EQ(call("refresh_runtime_config"),
            Reply(std::unexpected(json{{"Store", "No preferences key in config store"}})));
  // The text "true" is not accepted for a boolean, so the parse fails instead of converting it.
  store(config::kConfigStore)->set("preferences", json{{"keepAwake", "true"}});
  auto reply = call("refresh_runtime_config");
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(
      reply.error().at("Store").get<std::string>().starts_with("Failed to parse runtime config: "));
}

TEST_F(ConfigCommandsTest, RefreshRuntimeConfigReportsAnUnreadableStore) {
  app_->emplace<config::RuntimeConfigState>();
  // A directory in the place of config.json cannot be read as a file, so the failure comes from
  // opening the store, before any preferences are looked for.
  fs::create_directories(data_dir() / "config.json");
  auto reply = call("refresh_runtime_config");
  ASSERT_FALSE(reply.has_value());
  // Only the beginning is fixed; the cause that follows it is left open.
  EXPECT_TRUE(
      reply.error().at("Store").get<std::string>().starts_with("Failed to open config store: "));
}

}  // namespace
}  // namespace kestrune::commands
