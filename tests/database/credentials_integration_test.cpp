#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "database/credentials.h"
#include "database/database_fixture.h"

namespace kestrune::database {
namespace {

using nlohmann::json;
using testing::kUnavailable;

TEST(CredentialOriginTest, UrlsReduceToTheirAsciiOrigin) {
  struct Row {
    std::string url;
    std::string expected;  // the origin, or the Database error text
    bool ok;
  };
  const std::vector<Row> rows = {
      {"https://EXAMPLE.com/Path/file.iso?q=1#f", "https://example.com", true},
      {"  https://example.com:443/other  ", "https://example.com", true},
      {"\xE3\x80\x80https://example.com\xE2\x80\x83", "https://example.com",
       true},  // U+3000, U+2003
      {"HTTP://Example.COM:80/", "http://example.com", true},
      {"http://example.com:8080/a", "http://example.com:8080", true},
      {"https://example.com:80/", "https://example.com:80", true},
      {"https://user:secret@example.com/", "https://example.com", true},
      {"https://B\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example", true},
      {"http://[::1]:8080/", "http://[::1]:8080", true},
      {"http://127.0.0.1/", "http://127.0.0.1", true},
      {"ftp://example.com/file", "HTTP credentials require an HTTP URL", false},
      {"mailto:someone@example.com", "HTTP credentials require an HTTP URL", false},
      {"example.com/file", "relative URL without a base", false},
      {"", "relative URL without a base", false},
      {"http://exa mple.com/", "invalid domain character", false},
  };
  for (const auto& [url, expected, ok] : rows) {
    SCOPED_TRACE(url);
    auto origin = normalize_credential_origin(url);
    ASSERT_EQ(origin.has_value(), ok);
    if (ok) {
      EXPECT_EQ(*origin, expected);
    } else {
      EXPECT_EQ(origin.error(), AppError::database(expected));
    }
  }
}

class CredentialsTest : public testing::DatabaseTest {
 protected:
  void SetUp() override { open_database(); }
  json save(const std::string& url, const std::string& user, const std::string& password) {
    return ok("http_auth_save", {{"url", url}, {"username", user}, {"password", password}});
  }
  json find(const std::string& url) { return ok("http_auth_find", {{"url", url}}); }
  std::filesystem::path key_file() const { return data_dir() / "http-auth.key"; }

  // Every byte of every file SQLite keeps for history.db.
  std::string database_bytes() const {
    std::string all;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      all += testing::read_file(data_dir() / (std::string("history.db") + suffix));
    }
    return all;
  }
};

TEST_F(CredentialsTest, SavingTheSameOriginAndUserUpdatesOneRow) {
  EXPECT_EQ(save("https://Example.com/a?b", "alice", "first"), json(nullptr));
  const json first = find("https://example.com:443/other");
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["origin"], "https://example.com");
  EXPECT_EQ(first["username"], "alice");
  EXPECT_EQ(first["password"], "first");
  EXPECT_EQ(first.size(), 7u);
  EXPECT_TRUE(first["last_used_at"].is_string());

  EXPECT_EQ(save("  https://EXAMPLE.COM:443/  ", "alice", "second"), json(nullptr));
  const json second = find("https://example.com");
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["created_at"], first["created_at"]);
  EXPECT_EQ(second["password"], "second");
  auto c = raw();
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM http_auth_credentials"), 1);

  // Other origins share nothing.
  EXPECT_EQ(find("http://example.com"), json(nullptr));
  EXPECT_EQ(find("https://example.com:8443"), json(nullptr));
}

TEST_F(CredentialsTest, TheMostRecentlySavedOrUsedCredentialIsFound) {
  save("http://host:8080/", "alice", "a");
  save("http://host:8080/", "bob", "b");
  auto c = raw();
  // Same second: the larger id.
  exec(c, "UPDATE http_auth_credentials SET last_used_at = '2030-01-01 00:00:00'");
  EXPECT_EQ(find("http://host:8080/x")["username"], "bob");
  // A later use wins.
  exec(c,
       "UPDATE http_auth_credentials SET last_used_at = '2030-01-01 00:00:01' "
       "WHERE username = 'alice'");
  EXPECT_EQ(find("http://host:8080/x")["username"], "alice");
  // Without a use, the update time counts, then the creation time.
  exec(c,
       "UPDATE http_auth_credentials SET last_used_at = NULL, updated_at = '2031-01-01 00:00:00'"
       " WHERE username = 'bob'");
  EXPECT_EQ(find("http://host:8080/x")["username"], "bob");

  const auto alice_id = count(c, "SELECT id FROM http_auth_credentials WHERE username = 'alice'");
  EXPECT_EQ(ok("http_auth_mark_used", {{"id", alice_id}}), json(nullptr));
  EXPECT_EQ(count(c,
                  "SELECT COUNT(*) FROM http_auth_credentials WHERE username = 'alice'"
                  " AND last_used_at IS NOT NULL AND last_used_at < '2030-01-01'"),
            1);
  EXPECT_EQ(ok("http_auth_mark_used", {{"id", 999999}}), json(nullptr));
  EXPECT_EQ(err("http_auth_mark_used", {{"id", 1.5}}),
            json("invalid args `id` for command `http_auth_mark_used`: invalid type: floating "
                 "point `1.5`, expected i64"));
}

TEST_F(CredentialsTest, TheListShowsNoPasswordAndRemovalTakesOneRow) {
  EXPECT_EQ(ok("http_auth_list", json::object()), json::array());
  save("https://b.example/", "zoe", "secret-one");
  save("https://a.example/", "bob", "secret-two");
  save("https://a.example/", "alice", "secret-three");
  const json list = ok("http_auth_list", json::object());
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> seen;
  for (const auto& row : list) {
    seen.push_back(row["origin"].get<std::string>() + " " + row["username"].get<std::string>());
    EXPECT_FALSE(row.contains("password"));
    EXPECT_EQ(row.size(), 6u);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"https://a.example alice", "https://a.example bob",
                                            "https://b.example zoe"}));
  EXPECT_EQ(list.dump().find("secret"), std::string::npos);

  EXPECT_EQ(ok("http_auth_remove", {{"id", list[1]["id"]}}), json({{"removed", true}}));
  EXPECT_EQ(ok("http_auth_remove", {{"id", list[1]["id"]}}), json({{"removed", false}}));
  EXPECT_EQ(find("https://a.example/")["username"], "alice");
  EXPECT_EQ(ok("http_auth_list", json::object()).size(), 2u);
  EXPECT_EQ(
      err("http_auth_remove", json::object()),
      json("invalid args `id` for command `http_auth_remove`: command http_auth_remove missing "
           "required key id"));
}

TEST_F(CredentialsTest, ArgumentsAreCheckedInOrder) {
  struct Row {
    std::string url, user;
    json expected;
  };
  const std::vector<Row> rows = {
      {"not a url", "", {{"Database", "relative URL without a base"}}},
      {"ftp://host/", "u", {{"Database", "HTTP credentials require an HTTP URL"}}},
      {"http://host/", "", {{"Database", "A username is required"}}},
  };
  for (const auto& [url, user, expected] : rows) {
    SCOPED_TRACE(url);
    EXPECT_EQ(err("http_auth_save", {{"url", url}, {"username", user}, {"password", "p"}}),
              expected);
  }
  // A user name of blanks and an empty password are accepted as they are.
  EXPECT_EQ(save("http://host/", "  ", ""), json(nullptr));
  EXPECT_EQ(find("http://host/")["username"], "  ");
  EXPECT_EQ(find("http://host/")["password"], "");

  // URL errors come before the database is used; the rest needs it.
  run(close_database_state(state_));
  EXPECT_EQ(err("http_auth_find", {{"url", "ftp://host/"}}),
            json({{"Database", "HTTP credentials require an HTTP URL"}}));
  EXPECT_EQ(err("http_auth_find", {{"url", "http://host/"}}), kUnavailable);
  EXPECT_EQ(err("http_auth_save", {{"url", "http://host/"}, {"username", "u"}, {"password", "p"}}),
            kUnavailable);
  EXPECT_EQ(err("http_auth_mark_used", {{"id", 1}}), kUnavailable);
}

TEST_F(CredentialsTest, PasswordsAreSealedAndTheKeyLivesOutsideTheDatabase) {
  const std::string password = "Tr0ub4dor&3-horse-staple";
  save("https://vault.example/", "alice", password);

  auto stored = on_connection([](Connection& conn) -> Result<std::string> {
    auto stmt = conn.prepare("SELECT password FROM http_auth_credentials");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    return stmt->column_text(0);
  });
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->starts_with("kestrune-secretbox-v1:")) << *stored;
  EXPECT_EQ(database_bytes().find(password), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(database_bytes().find(testing::read_file(key_file())), std::string::npos);

  // Sealing the same password twice gives different texts (a fresh nonce each time).
  save("https://other.example/", "alice", password);
  {
    auto c = raw();
    EXPECT_EQ(count(c, "SELECT COUNT(DISTINCT password) FROM http_auth_credentials"), 2);
  }

  // A copy of history.db without the key reveals nothing.
  const auto copy_dir = tmp_.path() / "copy";
  std::filesystem::create_directories(copy_dir);
  run(close_database_state(state_));  // checkpoints the log into the main file
  std::filesystem::copy_file(db_path(), copy_dir / "history.db");
  EXPECT_EQ(testing::read_file(copy_dir / "history.db").find(password), std::string::npos);
  auto copy = open_history_database(copy_dir / "history.db");
  ASSERT_TRUE(copy.has_value());
  auto locked = find_http_auth_credential_by_origin(*copy, copy_dir, "https://vault.example");
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(),
            AppError::io("Saved HTTP passwords are locked: the key file is missing (" +
                         (copy_dir / "http-auth.key").string() + ")"));

  // With the key beside it, the copy opens.
  std::filesystem::copy_file(key_file(), copy_dir / "http-auth.key");
  auto found = find_http_auth_credential_by_origin(*copy, copy_dir, "https://vault.example");
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ((*found)->password, password);
}

TEST_F(CredentialsTest, ALegacyClearRowIsReadAsItIsAndSealedWhenNextSaved) {
  auto c = raw();
  exec(c,
       "INSERT INTO http_auth_credentials (origin, username, password) "
       "VALUES ('https://old.example', 'carol', 'plain-old-secret')");
  ASSERT_FALSE(std::filesystem::exists(key_file()));
  EXPECT_EQ(find("https://old.example/")["password"], "plain-old-secret");

  save("https://old.example/", "carol", "plain-old-secret");
  EXPECT_EQ(count(c,
                  "SELECT COUNT(*) FROM http_auth_credentials "
                  "WHERE password LIKE 'kestrune-secretbox-v1:%'"),
            1);
  EXPECT_EQ(find("https://old.example/")["password"], "plain-old-secret");
}

TEST_F(CredentialsTest, AMissingDamagedOrForeignKeyFailsTheLookupClearly) {
  save("https://vault.example/", "alice", "secret");
  const std::string key = testing::read_file(key_file());

  struct Row {
    std::string what;
    std::function<void()> damage;
    json expected;
  };
  const std::string path = key_file().string();
  const std::vector<Row> rows = {
      {"missing",
       [&] { std::filesystem::remove(key_file()); },
       {{"Io", "Saved HTTP passwords are locked: the key file is missing (" + path + ")"}}},
      {"damaged",
       [&] { testing::write_file(key_file(), "short"); },
       {{"Io", "Saved HTTP passwords are locked: the key file is damaged (" + path + ")"}}},
      {"unreadable",
       [&] {
         std::filesystem::remove(key_file());
         std::filesystem::create_directory(key_file());  // reads fail with EISDIR
       },
       {{"Io", "Saved HTTP passwords are locked: the key file cannot be read: Is a directory (" +
                   path + ")"}}},
      {"another key",
       [&] { testing::write_file(key_file(), std::string(32, 'k')); },
       {{"Store",
         "Saved HTTP password cannot be opened with the key file (was the key replaced?)"}}},
  };
  for (const auto& [what, damage, expected] : rows) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(key_file());
    testing::write_file(key_file(), key);
    damage();
    EXPECT_EQ(err("http_auth_find", {{"url", "https://vault.example/"}}), expected);
  }

  // A key file that exists but cannot be read is never replaced by a save.
  std::filesystem::remove_all(key_file());
  testing::write_file(key_file(), "short");
  EXPECT_EQ(err("http_auth_save",
                {{"url", "https://new.example/"}, {"username", "u"}, {"password", "p"}})["Io"],
            "Saved HTTP passwords are locked: the key file is damaged (" + path + ")");
  EXPECT_EQ(testing::read_file(key_file()), "short");
}

}  // namespace
}  // namespace kestrune::database
