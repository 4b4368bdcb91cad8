#pragma once
// A real history.db in the test's temp directory, the managed DatabaseState,
// the command table, and a second raw connection for planting and inspecting
// rows.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/log.h"
#include "commands/dispatcher.h"
#include "database/history_db.h"
#include "support/captured_log.h"
#include "support/command_calls.h"
#include "support/fixtures.h"

namespace kestrune::testing {

class DatabaseTest : public AppTest {
 protected:
  DatabaseTest() : state_(app_->emplace<database::DatabaseState>(*runtime_)) {
    commands::register_all_commands(table_);
  }

  [[nodiscard]] std::filesystem::path data_dir() const { return shell_->paths().app_data_dir; }
  [[nodiscard]] std::filesystem::path db_path() const { return data_dir() / "history.db"; }

  void open_database() {
    auto opened = run(database::open_database_state(*app_));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  }

  // A second connection to the file, for planting rows the program would never
  // write and for looking at the file from outside.
  [[nodiscard]] database::Connection raw() const {
    std::filesystem::create_directories(data_dir());
    auto c = database::Connection::open(db_path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!c) throw std::runtime_error(c.error().to_string());
    (void)c->execute_batch("PRAGMA busy_timeout=5000");
    return std::move(*c);
  }
  static void exec(database::Connection& c, const std::string& sql) {
    auto done = c.execute_batch(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().to_string();
  }
  static std::int64_t count(database::Connection& c, const std::string& sql) {
    auto v = database::db_query_single_value(c, sql, {});
    if (!v) throw std::runtime_error(v.error().to_string());
    return *v;
  }

  // Dispatches a command and waits for its reply.
  testing::CommandReply call(const std::string& name,
                             nlohmann::json args = nlohmann::json::object()) {
    return call_command(*app_, table_, name, std::move(args));
  }
  nlohmann::json ok(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return call_command_ok(*app_, table_, name, std::move(args));
  }
  nlohmann::json err(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return call_command_err(*app_, table_, name, std::move(args));
  }

  // Runs fn(Connection&) on the program's own connection.
  template <class F>
  auto on_connection(F fn) {
    return run(database::with_database(state_, std::move(fn)));
  }

  database::DatabaseState& state_;
  commands::CommandTable table_;
};

inline const nlohmann::json kUnavailable = {{"Database", "Database is unavailable"}};

}  // namespace kestrune::testing
