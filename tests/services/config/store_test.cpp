#include "services/config/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "app/log.h"
#include "support/captured_log.h"
#include "support/fixtures.h"

namespace kestrune::config {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::LogRecord;

class ConfigStoreTest : public testing::AppTest {
 protected:
  fs::path data_dir() const { return shell_->paths().app_data_dir; }

  std::shared_ptr<ConfigStore> open(std::string_view name) {
    auto store = open_store(*app_, name);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
    return store ? *store : nullptr;
  }

  // Polls (bounded) until the file on disk parses to `expected`.
  bool wait_for_file(const fs::path& path, const json& expected) {
    for (int i = 0; i < 200; ++i) {
      if (fs::exists(path)) {
        auto doc = json::parse(testing::read_file(path), nullptr, false);
        if (doc == expected) return true;
      }
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
};

TEST_F(ConfigStoreTest, OneSharedInstancePerFile) {
  auto a = open(kConfigStore);
  auto b = open(kConfigStore);
  auto other = open(kSystemStore);
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), other.get());
  a->set("preferences", json{{"keepAwake", true}});
  EXPECT_EQ(b->get("preferences"), (json{{"keepAwake", true}}));
  EXPECT_EQ(other->get("preferences"), std::nullopt);
}

TEST_F(ConfigStoreTest, LoadsExistingEntriesAndStartsEmptyWithoutFile) {
  testing::write_file(data_dir() / "system.json", R"({"dir": "/data", "split": 5})");
  auto system = open(kSystemStore);
  EXPECT_EQ(system->keys(), (std::vector<std::string>{"dir", "split"}));
  EXPECT_EQ(system->get("split"), json(5));
  auto user = open(kUserStore);
  EXPECT_EQ(user->size(), 0u);
  EXPECT_FALSE(fs::exists(data_dir() / "user.json"));
}

TEST_F(ConfigStoreTest, ADamagedFileIsMovedAsideAndTheStoreStartsEmpty) {
  struct Case {
    std::string name;
    std::string content;
    std::string reason;
  };
  // One value nested far deeper than anything reads safely.
  const std::string deep =
      "{\"preferences\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  const Case cases[] = {
      {"truncated", R"({"preferences": {"rpcSecret": "s3cr)", "not valid JSON"},
      {"array", "[1, 2]", "not a JSON object"},
      {"number", "42", "not a JSON object"},
      {"invalid UTF-8", "{\"preferences\": {\"locale\": \"\xff\xfe\"}}", "not valid JSON"},
      {"nested too deeply", deep, "nested too deeply"},
  };
  for (const auto& [name, content, reason] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(data_dir());
    testing::write_file(data_dir() / "config.json", content);
    const std::size_t events_before = shell_->events_named("settings:damaged").size();
    testing::CapturedLog logs;
    ConfigStores stores(*app_);
    auto store = stores.open(kConfigStore);
    ASSERT_TRUE(store.has_value()) << store.error();
    EXPECT_EQ((*store)->size(), 0u);
    EXPECT_FALSE(fs::exists(data_dir() / "config.json"));

    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(data_dir())) backups.push_back(entry.path());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(backups[0].filename().string().starts_with("config.json.damaged-"));
    EXPECT_EQ(testing::read_file(backups[0]), content);

    const auto events = shell_->events_named("settings:damaged");
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(
        events.back().payload,
        (json{{"file", "config.json"}, {"backupPath", backups[0].string()}, {"reason", reason}}));
    // The page asks for the same notice once it listens (taken once).
    EXPECT_EQ(stores.take_damage_notices(), std::vector<json>{events.back().payload});
    EXPECT_TRUE(stores.take_damage_notices().empty());
    std::vector<LogRecord> lines;
    for (auto& record : logs.records()) {
      if (record.message == "store:damaged") lines.push_back(record);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    std::string logged;
    for (const auto& field : lines[0].fields) logged += field.key + "=" + field.value + " ";
    EXPECT_NE(logged.find("backup=" + backups[0].string()), std::string::npos) << logged;
    // The log never quotes the file, which may hold secrets.
    EXPECT_EQ(logged.find("s3cr"), std::string::npos);

    // The first change writes a fresh file; the backup stays.
    (*store)->set("preferences", json{{"keepAwake", true}});
    ASSERT_TRUE((*store)->save().has_value());
    EXPECT_EQ(testing::read_file(backups[0]), content);
  }
}

TEST_F(ConfigStoreTest, DamageNoticesWaitingForThePageAreBounded) {
  ConfigStores stores(*app_);
  const std::size_t files = kMaxDamageNotices + 4;
  for (std::size_t i = 0; i < files; ++i) {
    const auto name = "store-" + std::to_string(i) + ".json";
    testing::write_file(data_dir() / name, "[]");
    ASSERT_TRUE(stores.open(name).has_value());
  }
  const auto notices = stores.take_damage_notices();
  ASSERT_EQ(notices.size(), kMaxDamageNotices);
  // The newest are kept.
  EXPECT_EQ(notices.front()["file"], "store-4.json");
  EXPECT_EQ(notices.back()["file"], "store-" + std::to_string(files - 1) + ".json");
}

TEST_F(ConfigStoreTest, ABackupNeverReplacesAnEarlierOne) {
  testing::write_file(data_dir() / "user.json", "first");
  ConfigStores first(*app_);
  ASSERT_TRUE(first.open(kUserStore).has_value());
  testing::write_file(data_dir() / "user.json", "second");
  ConfigStores second(*app_);
  ASSERT_TRUE(second.open(kUserStore).has_value());
  std::set<std::string> contents;
  for (const auto& entry : fs::directory_iterator(data_dir())) {
    contents.insert(testing::read_file(entry.path()));
  }
  EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
}

TEST_F(ConfigStoreTest, AFileThatCannotBeReadFailsTheOpenAndStays) {
  fs::create_directories(data_dir() / "system.json");
  auto store = open_store(*app_, kSystemStore);
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().find("system.json"), std::string::npos) << store.error();
  EXPECT_TRUE(fs::is_directory(data_dir() / "system.json"));
}

TEST_F(ConfigStoreTest, RefusesNamesOutsideTheDataDirectory) {
  for (const char* name : {"", "..", "../config.json", "sub/config.json"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(open_store(*app_, name).has_value());
  }
}

TEST_F(ConfigStoreTest, SaveWritesOwnerOnlyObjectOfEntries) {
  auto store = open(kConfigStore);
  store->set("preferences", json{{"rpcSecret", "s"}});
  store->set("other", 1);
  ASSERT_TRUE(store->save().has_value());
  const auto path = data_dir() / "config.json";
  EXPECT_EQ(json::parse(testing::read_file(path)),
            (json{{"preferences", {{"rpcSecret", "s"}}}, {"other", 1}}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const auto& e : fs::directory_iterator(data_dir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }
}

TEST_F(ConfigStoreTest, ChangesAreSavedAutomaticallyAfterTheLastOne) {
  auto store = open(kUserStore);
  store->set("a", 1);
  store->set("b", 2);
  EXPECT_TRUE(store->erase("a"));
  EXPECT_FALSE(store->erase("missing"));
  EXPECT_TRUE(wait_for_file(data_dir() / "user.json", json{{"b", 2}}));
  store->clear();
  EXPECT_TRUE(wait_for_file(data_dir() / "user.json", json::object()));
}

TEST_F(ConfigStoreTest, PendingChangesAreWrittenWhenTheFacilityGoesAway) {
  // A long delay keeps the automatic save from running first.
  auto& stores = app_->emplace<ConfigStores>(*app_, std::chrono::milliseconds(60'000));
  auto store = stores.open(kSystemStore);
  ASSERT_TRUE(store.has_value());
  (*store)->set("dir", "/data");
  EXPECT_FALSE(fs::exists(data_dir() / "system.json"));
  stores.flush_all();
  EXPECT_EQ(json::parse(testing::read_file(data_dir() / "system.json")), (json{{"dir", "/data"}}));
}

}  // namespace
}  // namespace kestrune::config
