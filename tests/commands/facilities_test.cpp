/*
 * Checks the desktop facilities a page can reach by command: autostart, link opening, process exit
 * and the key-value stores. Two tests use the autostart class and its quoting function directly;
 * the others send named commands with JSON arguments through the dispatcher. The fixture's call()
 * turns the dispatcher's callback into a plain return value, whose outer optional says whether the
 * command exists and whose inner reply holds a value or an error. Effects are then read back from
 * the shell, the store or files under the temporary directory, so SetUp has to start the app and
 * fill the table first.
 */
#include "commands/facilities.h"

#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.h"
#include "services/config/store.h"
#include "shell/autostart.h"
#include "support/shell_fixture.h"

namespace kestrune {
namespace {

using nlohmann::json;
using testing::ShellAppTest;

TEST(Autostart, WritesTheEntryOnlyUnderTheConfigHome) {
  testing::TempDir tmp;
  Autostart autostart(tmp.path() / "config", "/opt/Kestrune App/kestrune");
  EXPECT_FALSE(autostart.is_enabled());
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.entry_path(), tmp.path() / "config" / "autostart" / "Kestrune.desktop");
  const auto text = testing::read_file(autostart.entry_path());
  EXPECT_NE(text.find("Exec=\"/opt/Kestrune App/kestrune\" --autostart\n"), std::string::npos);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_TRUE(autostart.is_enabled());
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.is_enabled());
  // Disabling twice succeeds: a missing entry already is the wanted state.
  ASSERT_TRUE(autostart.disable());
}

TEST(Autostart, QuotesExecArguments) {
  EXPECT_EQ(quote_exec_arg("/usr/bin/kestrune"), "/usr/bin/kestrune");
  EXPECT_EQ(quote_exec_arg("/a b/k"), "\"/a b/k\"");
  // Read without the C++ escaping, the path part is /a\\$b: one backslash escapes the dollar sign
  // inside the quotes, and the key file's own escaping doubles it. A percent sign is doubled
  // instead, because a single one would start a field code.
  EXPECT_EQ(quote_exec_arg("/a$b"), "\"/a\\\\$b\"");
  EXPECT_EQ(quote_exec_arg("/50%"), "\"/50%%\"");
}

class FacilitiesTest : public ShellAppTest {
 protected:
  void SetUp() override {
    start();
    commands::register_all_commands(table_);
  }
  // The command's reply (waited for when it runs on the blocking pool), or
  // nothing when the table does not know the name.
  std::optional<commands::Reply> call(const std::string& name, json args = json::object()) {
    auto promise = std::make_shared<std::promise<commands::Reply>>();
    auto reply = promise->get_future();
    commands::Invoke invoke{name, std::move(args),
                            [promise](commands::Reply r) { promise->set_value(std::move(r)); }};
    // An unknown name is given up before get(), which would otherwise wait for a reply that nobody
    // sends.
    if (!commands::invoke_dispatcher(*app_, table_, std::move(invoke))) return std::nullopt;
    return reply.get();
  }
  commands::CommandTable table_;
};

TEST_F(FacilitiesTest, AutostartCommandsWriteUnderXdgConfig) {
  EXPECT_EQ(*call("plugin:autostart|is_enabled"), json(false));
  EXPECT_EQ(*call("plugin:autostart|enable"), json(nullptr));
  EXPECT_EQ(*call("plugin:autostart|is_enabled"), json(true));
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "config" / "autostart" / "Kestrune.desktop"));
  EXPECT_EQ(*call("plugin:autostart|disable"), json(nullptr));
  EXPECT_EQ(*call("plugin:autostart|is_enabled"), json(false));
}

TEST_F(FacilitiesTest, TheOpenerOnlyOpensWebAndMailLinks) {
  EXPECT_EQ(*call("plugin:opener|open_url", {{"url", "https://example.com/"}}), json(nullptr));
  auto refused = call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  // The first half says that the command exists, the second that its reply is an error; error()
  // may be read only after both.
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), (json{{"InvalidInput", "Not allowed to open file:///etc/passwd"}}));
  auto actions = shell_->actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "open_url https://example.com/"), 1);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "open_url file:///etc/passwd"), 0);
}

TEST_F(FacilitiesTest, ProcessExitRepliesFirstThenExits) {
  EXPECT_EQ(*call("plugin:process|exit", {{"code", 0}}), json(nullptr));
  // Read without waiting, which relies on the exit command not being async in the table, as a
  // later test checks.
  EXPECT_EQ(shell_->exit_code(), 0);
}

TEST_F(FacilitiesTest, ThePageSharesTheStoresWithTheProgram) {
  EXPECT_EQ(*call("plugin:store|set", {{"path", "config.json"},
                                       {"key", "preferences"},
                                       {"value", {{"lightweightMode", true}}}}),
            json(nullptr));
  // The program's readers see the page's write at once, before any save.
  auto store = config::open_store(*app_, config::kConfigStore);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get("preferences"), (json{{"lightweightMode", true}}));
  EXPECT_EQ(*call("plugin:store|get", {{"path", "config.json"}, {"key", "preferences"}}),
            (json{{"lightweightMode", true}}));
  // A key that is absent reads as null and is not an error.
  EXPECT_EQ(*call("plugin:store|get", {{"path", "user.json"}, {"key", "nothing"}}), json(nullptr));
  EXPECT_EQ(*call("plugin:store|save", {{"path", "config.json"}}), json(nullptr));
  EXPECT_EQ(json::parse(testing::read_file(tmp_.path() / "data" / kAppIdentifier / "config.json")),
            (json{{"preferences", {{"lightweightMode", true}}}}));
  // The path argument has to name a known store and is not resolved as a file path, so climbing
  // out of the data directory ends as an unknown store.
  auto refused = call("plugin:store|get", {{"path", "../../etc/passwd"}, {"key", "x"}});
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), (json{{"InvalidInput", "Unknown store ../../etc/passwd"}}));
}

TEST_F(FacilitiesTest, FacilityCommandsShareTheOneTable) {
  EXPECT_TRUE(table_.contains("plugin:store|get"));
  EXPECT_FALSE(table_.is_async("plugin:process|exit"));
  EXPECT_TRUE(table_.contains("minimize_to_tray"));
  EXPECT_FALSE(call("plugin:nothing|here").has_value());
}

TEST_F(FacilitiesTest, AnArgumentErrorRepliesWithoutExiting) {
  auto refused = call("plugin:process|exit", {{"code", "soon"}});
  ASSERT_TRUE(refused && !*refused);
  // The detail after the last colon is left unchecked. The empty exit code below shows that a bad
  // argument is refused before the handler acts.
  EXPECT_TRUE(refused->error().get<std::string>().starts_with(
      "invalid args `code` for command `plugin:process|exit`: "))
      << refused->error().dump();
  EXPECT_FALSE(shell_->exit_code().has_value());
}

}  // namespace
}  // namespace kestrune
