#include "services/config/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/fixtures.h"

namespace kestrune::config {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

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

TEST_F(ConfigStoreTest, RefusesFilesThatAreNotAnObjectAndKeepsThem) {
  for (const auto& content : {std::string("{not json"), std::string("[1, 2]"), std::string("42")}) {
    SCOPED_TRACE(content);
    testing::write_file(data_dir() / "config.json", content);
    auto store = open_store(*app_, kConfigStore);
    ASSERT_FALSE(store.has_value());
    EXPECT_NE(store.error().find("config.json"), std::string::npos) << store.error();
    EXPECT_EQ(testing::read_file(data_dir() / "config.json"), content);
  }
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
