#pragma once
// The runtime services against the scripted engine, on a clock the test steps:
// an App with the task service pointed at the engine, the runtime
// configuration, the manual clock, and a recorder of recovery requests.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/clock.h"
#include "services/config/runtime_config.h"
#include "services/stats/stat_service.h"
#include "services/tasks/task_service.h"
#include "support/eventually.h"
#include "support/fixtures.h"
#include "support/manual_clock.h"
#include "support/scripted_engine.h"

namespace kestrune::testing {

class RuntimeServiceTest : public AppTest {
 protected:
  RuntimeServiceTest() {
    tasks::TaskServiceOptions options;
    options.rpc.timeout = std::chrono::milliseconds(3000);
    tasks_ = tasks::new_task_service_state(engine_.port(), "", std::move(options));
    app_->manage(tasks_);
    config_ = &app_->emplace<config::RuntimeConfigState>();
    app_->emplace<ClockState>(ClockState{clock_});
    app_->emplace<services::stats::UnhealthyRpcRecovery>(
        services::stats::UnhealthyRpcRecovery{[this](std::string detail) {
          std::lock_guard lk(mutex_);
          recoveries_.push_back(std::move(detail));
        }});
  }

  // The services may still run: stop them before the members they reach go.
  ~RuntimeServiceTest() override { runtime_->shutdown(); }

  void set_config(const nlohmann::json& preferences) {
    auto refreshed = run(config::refresh_runtime_config_state(*config_, preferences));
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  }
  std::vector<std::string> recoveries() {
    std::lock_guard lk(mutex_);
    return recoveries_;
  }
  // Lets the service reach its next wait, then moves the clock by `d`.
  void step(std::chrono::milliseconds d, std::size_t sleepers = 1) {
    ASSERT_TRUE(clock_->wait_for_sleepers(sleepers));
    clock_->advance(d);
  }

  ScriptedEngine engine_;
  std::shared_ptr<tasks::TaskServiceState> tasks_;
  config::RuntimeConfigState* config_ = nullptr;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::mutex mutex_;
  std::vector<std::string> recoveries_;
};

}  // namespace kestrune::testing
