/*
 * Drives the app shell commands by name through invoke_dispatcher, as a window would, and compares
 * the replies and the side effects. The fixture supplies an app with a recording shell, a log and
 * a preferences file, and the command table is filled once the app has started. A reply is either
 * a JSON value or a JSON error, and a name the table lacks gives no reply at all. The port tests
 * occupy a real TCP port to create conflicts, and the last test starts the app on a store that
 * can't be opened.
 */
#include "commands/app_shell.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "services/deep_link/queue.h"
#include "services/frontend_action/queue.h"
#include "support/shell_fixture.h"
#include "tray/state.h"

namespace kestrune::commands {
namespace {

using nlohmann::json;
using testing::ShellAppTest;

// Holds a TCP port on 127.0.0.1 for the test's lifetime.
class HeldPort {
 public:
  // Port 0 in the zeroed address lets the kernel choose a free port, so tests don't depend on a
  // fixed number being available.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    // Asks which port was chosen. The answer is in network byte order and has to be converted
    // before use.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

class AppShellCommandsTest : public ShellAppTest {
 protected:
  void SetUp() override {
    start();
    register_all_commands(table_);
  }
  // Dispatches like the window shell; nullopt when the name is not handled.
  std::optional<Reply> call(const std::string& name, json args = json::object()) {
    // The callback shares ownership of the promise, so the promise lives as long as either side
    // needs it, and the reply may come from another thread while this one waits.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    if (!invoke_dispatcher(*app_, table_, Invoke{name, std::move(args), [promise](Reply r) {
                                                   promise->set_value(std::move(r));
                                                 }})) {
      // No reply will come for a name that isn't handled, so waiting on the future here would
      // never yield one.
      return std::nullopt;
    }
    return future.get();
  }
  CommandTable table_;
};

TEST_F(AppShellCommandsTest, InlineBodies) {
  struct Row {
    std::string command;
    json args;
    Reply expected;
  };
  // All rows run in order against one app, so the state left at the end is that of the last
  // accepted call. A missing key and a value of the wrong type give different texts, and labels
  // may be an array, an object or null, as long as the key is there. The two refused ports differ
  // too: 70000 doesn't fit a u16 and fails as an argument, while 1023 fits and is refused by the
  // command with an Engine error.
  const Row rows[] = {
      {"open_path_normalized", {{"path", "/home//me/./Downloads/"}}, json(nullptr)},
      {"open_path_normalized", json::object(),
       std::unexpected(json("invalid args `path` for command `open_path_normalized`: command "
                            "open_path_normalized missing required key path"))},
      {"update_menu_labels", {{"labels", json::array({"x"})}}, json(nullptr)},
      {"update_menu_labels", {{"labels", {{"file", "Datei"}}}}, json(nullptr)},
      {"update_menu_labels", {{"labels", nullptr}}, json(nullptr)},
      {"update_menu_labels", json::object(),
       std::unexpected(json("invalid args `labels` for command `update_menu_labels`: command "
                            "update_menu_labels missing required key labels"))},
      {"update_tray_title", {{"title", "↓ 1.2 MB/s"}}, json(nullptr)},
      {"update_tray_title",
       {{"title", 5}},
       std::unexpected(json("invalid args `title` for command `update_tray_title`: invalid type: "
                            "integer `5`, expected a string"))},
      {"take_pending_frontend_actions", {{"ignored", 1}}, json::array()},
      {"peek_pending_deep_links_silent", json::object(), json(false)},
      {"peek_pending_external_inputs_silent", json::object(), json(false)},
      {"take_pending_deep_links", json::object(), json{{"urls", json::array()}, {"silent", false}}},
      {"take_pending_external_inputs", json::object(),
       json{{"inputs", json::array()}, {"silent", false}}},
      {"minimize_to_tray", json::object(), json(nullptr)},
      {"resolve_bt_listen_port",
       {{"requestedPort", 1023}},
       std::unexpected(json{{"Engine", "BitTorrent listen port must be between 1024 and 65535"}})},
      {"resolve_bt_listen_port",
       {{"requestedPort", 70000}},
       std::unexpected(json("invalid args `requestedPort` for command `resolve_bt_listen_port`: "
                            "invalid value: integer `70000`, expected u16"))},
  };
  for (const auto& [command, args, expected] : rows) {
    SCOPED_TRACE(command + " " + args.dump());
    auto reply = call(command, args);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, expected);
  }
  auto actions = shell_->actions();
  // The shell receives the cleaned path, with the double slash, the "." and the trailing slash
  // gone, whereas the log line below keeps the path as it was given.
  EXPECT_NE(std::find(actions.begin(), actions.end(), "open_path /home/me/Downloads"),
            actions.end());
  // The later call with the number 5 was refused, so it must not have replaced this title.
  EXPECT_EQ(app_->state<tray::TrayMenuState>()->title->title, "↓ 1.2 MB/s");
  EXPECT_TRUE(log_.contains("file:open path=\"/home//me/./Downloads/\""));
}

TEST_F(AppShellCommandsTest, NamesOutsideTheTableAreNotHandled) {
  // Names must match exactly: a capital, a trailing blank or a missing last letter is enough to be
  // unknown.
  for (const char* name : {"Minimize_to_tray", "minimize_to_tray ", "minimize_to_tra", "nope"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name).has_value());
  }
}

TEST_F(AppShellCommandsTest, MinimizeToTrayHidesAnExistingWindow) {
  call("minimize_to_tray");
  // With the window gone the second call has nothing to hide, so the count stays at the one from
  // the first call.
  shell_->set_window_present("main", false);
  call("minimize_to_tray");
  auto actions = shell_->actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "hide main"), 1);
}

TEST_F(AppShellCommandsTest, FrontEndActionsAreTakenOnce) {
  services::dispatch_frontend_action(*app_, services::FrontendAction::NewTask, "tray-new-task");
  // Lets the dispatched action reach the queue before it is taken.
  settle();
  EXPECT_EQ(*call("take_pending_frontend_actions"),
            json::array({{{"channel", "tray-menu-action"}, {"action", "new-task"}}}));
  // The first take emptied the queue, so an action isn't delivered twice.
  EXPECT_EQ(*call("take_pending_frontend_actions"), json::array());
}

TEST_F(AppShellCommandsTest, ResolveBtListenPort) {
  // Held through all the rows, so the same port is taken in each of them.
  HeldPort held;
  const auto busy = held.port();
  struct Row {
    std::string name;
    json prefs;
    std::uint16_t requested;
    std::function<bool(const Reply&)> check;
  };
  auto is_port = [](std::uint16_t p) { return [p](const Reply& r) { return r && *r == json(p); }; };
  // Compares the whole error object, so an additional key would fail as well as a different text.
  auto is_engine_error = [](std::string text) {
    return [text](const Reply& r) { return !r && r.error() == json{{"Engine", text}}; };
  };
  // The first row gets the held port back because it equals the preferred listenPort. The others
  // clash with the socket or, for 40000, with rpcListenPort, which is read even from the string
  // "+40000". A move is tried only while recovery is on for bt. The range starting at the held
  // port must then give a higher one, and the range holding just that port has nothing left to
  // offer.
  const std::vector<Row> rows = {
      {"the current port is answered without probing", {{"listenPort", busy}}, busy, is_port(busy)},
      {"a held port with the policy off",
       {{"autoChangeConflictingPorts", false}},
       busy,
       is_engine_error("BitTorrent listen port " + std::to_string(busy) + " is unavailable")},
      {"a reserved port with the policy off",
       {{"rpcListenPort", "+40000"}, {"portConflictRecovery", {{"enabled", false}}}},
       40000,
       is_engine_error("BitTorrent listen port 40000 is unavailable")},
      {"a held port moves inside the range",
       {{"portConflictRecovery", {{"rangeStart", busy}, {"rangeEnd", busy + 20}}}},
       busy,
       [busy](const Reply& r) {
         return r && r->tree().get<int>() > busy && r->tree().get<int>() <= busy + 20;
       }},
      {"an exhausted range",
       {{"portConflictRecovery", {{"rangeStart", busy}, {"rangeEnd", busy}}}},
       busy,
       is_engine_error("No available BitTorrent listen port")},
      {"the bt flag off",
       {{"portConflictRecovery", {{"bt", false}}}},
       busy,
       is_engine_error("BitTorrent listen port " + std::to_string(busy) + " is unavailable")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Written before each call, since the row's policy has to be in the store when the command
    // reads it.
    write_preferences(row.prefs);
    auto reply = call("resolve_bt_listen_port", {{"requestedPort", row.requested}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(row.check(*reply)) << (*reply ? reply->value().dump() : reply->error().dump());
  }
}

// A separate fixture that doesn't start the app in SetUp, so the test can prepare the data
// directory first.
class BrokenConfigTest : public ShellAppTest {};

TEST_F(BrokenConfigTest, ResolveBtListenPortReportsAnUnreadableStore) {
  // A file that cannot be read (a damaged one is moved aside and replaced).
  std::filesystem::create_directories(tmp_.path() / "data" / kAppIdentifier / "config.json");
  // Started only after a directory has taken the place of config.json; opening it as a file then
  // fails, whatever rights the test runs with.
  start();
  CommandTable table;
  register_all_commands(table);
  std::optional<Reply> reply;
  ASSERT_TRUE(invoke_dispatcher(*app_, table,
                                Invoke{"resolve_bt_listen_port", json{{"requestedPort", 30000}},
                                       [&reply](Reply r) { reply = std::move(r); }}));
  // Read directly after the dispatch without waiting, so the command has to answer before
  // invoke_dispatcher returns.
  ASSERT_TRUE(reply && !*reply);
  EXPECT_TRUE(
      reply->error()["Store"].get<std::string>().starts_with("Failed to open config.json: "));
  // The unreadable file is left as it was.
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.path() / "data" / kAppIdentifier / "config.json"));
}

}  // namespace
}  // namespace kestrune::commands
