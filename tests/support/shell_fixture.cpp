/*
 * Builds an App on a fresh run time and a recording shell rooted in the test's temporary
 * directory, and lets a test wait for its work. start() creates run time, shell and app in that
 * order, and stop() releases them in reverse because the app is built on the other two.
 */
#include "support/shell_fixture.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "services/config/store.h"
#include "startup/setup.h"

namespace kestrune::testing {

ShellAppTest::ShellAppTest() = default;

ShellAppTest::~ShellAppTest() {
  stop();
}

void ShellAppTest::stop() {
  if (app_) (void)wait_for_startup_jobs(*app_, std::chrono::seconds(10));
  if (runtime_) runtime_->shutdown();
  app_.reset();
  shell_.reset();
  runtime_.reset();
}

void ShellAppTest::start(std::vector<std::string> args, bool setup) {
  runtime_ = std::make_unique<Runtime>(2, 1);
  shell_ = std::make_unique<RecordingShell>(ShellPaths::under(tmp_.path(), test_resource_dir()),
                                            std::move(args));
  app_ = std::make_unique<App>(*shell_, *runtime_);
  register_startup_states(*app_, log_policy::LogLevelControl(log::Level::Info));
  // Must be in place before app_setup(), whose tray task gets these options.
  app_->emplace<tray::TrayOptions>(tray_options_);
  if (setup) {
    app_setup(*app_);
    settle();
  }
}

void ShellAppTest::write_preferences(const nlohmann::json& prefs) {
  // Once the program has opened config.json it reads the shared instance, as
  // the front end's own writes go there too.
  if (app_) {
    // When the store cannot be opened, control falls through to the plain file write below.
    auto store = config::open_store(*app_, config::kConfigStore);
    if (store) {
      (*store)->set("preferences", prefs);
      return;
    }
  }
  write_file(tmp_.path() / "data" / kAppIdentifier / "config.json",
             nlohmann::json{{"preferences", prefs}}.dump());
}

void ShellAppTest::settle() {
  for (int round = 0; round < 2; ++round) {
    runtime_->block_on([]() -> awaitable<void> { co_return; });
    // The pool runs one job at a time, so this empty job finishes only after those queued earlier;
    // the second round covers work that first-round jobs handed on.
    asio::post(runtime_->blocking_pool(), asio::use_future([] {})).get();
  }
}

bool ShellAppTest::wait_until(const std::function<bool()>& pred,
                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kestrune::testing
