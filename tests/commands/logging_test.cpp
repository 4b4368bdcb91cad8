/*
 * Exercises the set_app_log_level command against a logger that writes to a temporary directory. A
 * test installs the logger with a LogLevelControl that the app also manages, sends the command
 * through the dispatcher and waits for the reply. The outcome is checked in two places: the level
 * held by the shared control, and the JSON lines read back from the log file. Installing has to
 * come first, because the command fails while the app manages no control.
 */
#include "commands/logging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/logging.h"
#include "support/fixtures.h"

namespace kestrune::commands {
namespace {

using log_policy::Level;
using log_policy::LogLevelControl;
using nlohmann::json;

class SetAppLogLevelTest : public testing::AppTest {
 protected:
  SetAppLogLevelTest() { register_all_commands(table_); }
  // The logger was given the control held by app_ and a directory under tmp_, so it is uninstalled
  // here, before the base fixture takes those down.
  ~SetAppLogLevelTest() override { logging::uninstall_app_logger(); }

  void install_logger(Level level) {
    // The same object goes to the app and to the logger, so a level set by the command can be read
    // back through control_ and also filters what is written.
    control_ = &app_->emplace<LogLevelControl>(level);
    ASSERT_TRUE(logging::install_app_logger({.log_dir = tmp_.path() / "logs"}, *control_));
  }

  Reply call(json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    EXPECT_TRUE(invoke_dispatcher(*app_, table_,
                                  Invoke{"set_app_log_level", std::move(args), [promise](Reply r) {
                                           promise->set_value(std::move(r));
                                         }}));
    return future.get();
  }

  // A log file that does not exist or is empty gives an empty list; a line that is not JSON makes
  // parse throw, which fails the test.
  std::vector<json> records() {
    std::ifstream in(tmp_.path() / "logs" / "kestrune.log");
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  CommandTable table_;
  LogLevelControl* control_ = nullptr;
};

TEST_F(SetAppLogLevelTest, ChangesTheSharedLevelAndLogsWhenTheNewLevelAdmitsInfo) {
  install_logger(Level::Warn);
  log::info("lifecycle", "hidden_before");
  struct Row {
    std::string level;
    Level expected;
    bool logged;
  };
  const Row rows[] = {
      {"debug", Level::Debug, true},
      {"error", Level::Error, false},
      {"info", Level::Info, true},
      {"warn", Level::Warn, false},
  };
  for (const auto& [text, expected, logged] : rows) {
    SCOPED_TRACE(text);
    // Earlier rows leave their records in the file, so each row is judged by growth: debug adds
    // one line, error after it adds none.
    const auto before = records().size();
    auto reply = call(json{{"level", text}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, json(nullptr));
    EXPECT_EQ(control_->level(), expected);
    const auto lines = records();
    ASSERT_EQ(lines.size(), before + (logged ? 1 : 0));
    if (logged) {
      EXPECT_EQ(lines.back()["target"], "logging");
      EXPECT_EQ(lines.back()["message"], "log_level_changed");
      std::string upper = text;
      for (auto& c : upper) c = static_cast<char>(std::toupper(c));
      EXPECT_EQ(lines.back()["fields"], (json{{"level", upper}}));
    }
  }
  log::info("lifecycle", "hidden_after");  // back at warn
  for (const auto& line : records()) EXPECT_NE(line["message"], "hidden_before");
  for (const auto& line : records()) EXPECT_NE(line["message"], "hidden_after");
}

TEST_F(SetAppLogLevelTest, RejectsOtherTextsAndKeepsTheLevel) {
  install_logger(Level::Warn);
  // Level names are matched exactly and in lower case, so INFO is refused although the change
  // record itself writes the level in capitals.
  for (const char* text : {"verbose", "INFO", "trace", " info", ""}) {
    SCOPED_TRACE(text);
    auto reply = call(json{{"level", text}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), (json{{"Store", std::string("Invalid Kestrune log level: ") + text}}));
    EXPECT_EQ(control_->level(), Level::Warn);
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(SetAppLogLevelTest, ArgumentAndStateErrorsAreJsonStrings) {
  // Sent before install_logger, while no LogLevelControl is managed yet; moved below it, the call
  // would succeed.
  auto unmanaged = call(json{{"level", "info"}});
  ASSERT_FALSE(unmanaged.has_value());
  EXPECT_EQ(unmanaged.error(),
            json("state not managed for field `state` on command `set_app_log_level`"));
  install_logger(Level::Info);
  auto missing = call(json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), json("invalid args `level` for command `set_app_log_level`: "
                                  "command set_app_log_level missing required key level"));
  auto wrong = call(json{{"level", 4}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), json("invalid args `level` for command `set_app_log_level`: "
                                "invalid type: integer `4`, expected a string"));
}

}  // namespace
}  // namespace kestrune::commands
