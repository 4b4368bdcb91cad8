#pragma once
// A fixture for the application shell: an App with a recording shell whose
// process arguments the test chooses, the states of start-up registered, and
// optionally the real setup hook run. The blocking pool has one thread, so
// settle() can wait for every job queued before it.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/fixtures.h"
#include "tray/start.h"

namespace kestrune::testing {

class ShellAppTest : public SandboxTest {
 protected:
  ShellAppTest();
  ~ShellAppTest() override;

  // Builds the app with these process arguments (without the program name),
  // registers the start-up states and, when `setup`, runs the setup hook.
  void start(std::vector<std::string> args = {}, bool setup = true);
  // Stops the run time and drops the app (a later start() builds a new one).
  void stop();
  // Writes config.json holding {"preferences": prefs}.
  void write_preferences(const nlohmann::json& prefs);
  // Waits until every job queued on the blocking pool and the run time so far has run.
  void settle();
  // Polls `pred` until it holds or `timeout` passes.
  static bool wait_until(const std::function<bool()>& pred,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // What setup's tray task gets; the tray is left out unless a test points it at a bus.
  tray::TrayOptions tray_options_{.enabled = false};

  CapturedLog log_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<RecordingShell> shell_;
  std::unique_ptr<App> app_;
};

}  // namespace kestrune::testing
