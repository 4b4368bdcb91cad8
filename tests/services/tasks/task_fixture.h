#pragma once
// The task service against the scripted engine: an App with the managed
// TaskServiceState pointed at the engine, an empty DatabaseState (opened on
// demand), the preferences in config.json, the command table and builders of engine task records.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/log.h"
#include "commands/dispatcher.h"
#include "database/history_db.h"
#include "services/config/store.h"
#include "services/tasks/task_service.h"
#include "support/captured_log.h"
#include "support/command_calls.h"
#include "support/fixtures.h"
#include "support/recording_shell.h"
#include "support/scripted_engine.h"

namespace kestrune::testing {

// Where the task commands log.
inline constexpr std::string_view kAria2CommandsLogTarget = "kestrune_lib::commands::aria2";

// An engine task record as aria2 writes it (every number a decimal text).
inline nlohmann::json engine_task(const std::string& gid, const std::string& status,
                                  nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json task{{"gid", gid},
                      {"status", status},
                      {"totalLength", "1024"},
                      {"completedLength", "0"},
                      {"uploadLength", "0"},
                      {"downloadSpeed", "0"},
                      {"uploadSpeed", "0"},
                      {"connections", "0"},
                      {"dir", "/downloads"},
                      {"files", nlohmann::json::array()}};
  for (auto& [k, v] : extra.items()) task[k] = v;
  return task;
}

// A BitTorrent task waiting for its choice of files, with files 1..n.
inline nlohmann::json pending_bt_task(const std::string& gid, const std::string& status,
                                      int files = 4, const std::string& state = "awaiting",
                                      const std::string& dir = "/downloads") {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 1; i <= files; ++i) {
    list.push_back({{"index", std::to_string(i)},
                    {"path", dir + "/t/file" + std::to_string(i) + ".bin"},
                    {"length", "10"},
                    {"completedLength", "0"},
                    {"selected", "true"},
                    {"uris", nlohmann::json::array()}});
  }
  return engine_task(gid, status,
                     {{"dir", dir},
                      {"files", list},
                      {"bittorrent", {{"mode", "multi"}, {"fileSelectionState", state}}}});
}

class TaskServiceTest : public AppTest {
 protected:
  TaskServiceTest() {
    tasks::TaskServiceOptions options;
    options.rpc.timeout = std::chrono::milliseconds(3000);
    state_ = tasks::new_task_service_state(engine_.port(), "", std::move(options));
    app_->manage(state_);
    db_ = &app_->emplace<database::DatabaseState>(*runtime_);
    commands::register_all_commands(table_);
  }

  tasks::TaskServiceState& state() { return *state_; }

  void open_database() {
    auto opened = run(database::open_database_state(*app_));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  }

  // Replaces the "preferences" object of config.json.
  void set_preferences(nlohmann::json preferences) {
    auto store = config::open_store(*app_, config::kConfigStore);
    ASSERT_TRUE(store.has_value()) << store.error();
    (*store)->set("preferences", std::move(preferences));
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

  // Methods the engine was asked for, in arrival order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : engine_.requests()) out.push_back(r.method);
    return out;
  }

  ScriptedEngine engine_;
  std::shared_ptr<tasks::TaskServiceState> state_;
  database::DatabaseState* db_ = nullptr;
  commands::CommandTable table_;
};

}  // namespace kestrune::testing
