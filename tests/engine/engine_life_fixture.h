#pragma once
// The fixture of the engine life-cycle tests: an App with the engine states,
// short supervisor timings, and an engine program that is the fake engine
// (tests/support/fake_engine_main.cpp) unless a test asks for the real one.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/log.h"
#include "engine/lifecycle.h"
#include "engine/state.h"
#include "engine/supervisor.h"
#include "services/config/store.h"
#include "support/captured_log.h"
#include "support/fixtures.h"

namespace kestrune::testing {

// Supervisor waits short enough that a start with every retry takes well under a second.
inline engine::SupervisorTimings fast_timings() {
  using std::chrono::milliseconds;
  engine::SupervisorTimings t;
  t.backoff_base = milliseconds(20);
  t.probe_pause_base = milliseconds(10);
  t.stability_pause = milliseconds(20);
  t.graceful_shutdown = milliseconds(2000);
  t.exit_wait = milliseconds(2000);
  t.port_release_wait = milliseconds(300);
  return t;
}

// The scripted engine side runs in the test process itself: its listener is
// the one the supervisor must find before it points the client there (the
// fake engine process only stands in for the child).
inline engine::ListenerOwner scripted_listener_owner(std::uint16_t port, std::uint32_t /*pid*/) {
  return engine::engine_listener_owner(port, static_cast<std::uint32_t>(::getpid()));
}

class EngineLifeTest : public AppTest {
 protected:
  explicit EngineLifeTest(engine::SupervisorTimings timings = fast_timings(),
                          engine::EngineListenerCheck listener_check = scripted_listener_owner) {
    ::setenv(std::string(engine::kEnginePathEnv).c_str(), (test_bin_dir() / "fake-engine").c_str(),
             1);
    supervisor_ = &app_->emplace<engine::EngineSupervisor>();
    state_ = &app_->emplace<engine::EngineState>();
    app_->emplace<engine::EngineRecoveryState>(timings, std::move(listener_check));
    config::install_config_stores(*app_);
  }

  ~EngineLifeTest() override {
    // The engine is wanted stopped first, as at the program's exit: the kill
    // below must not look like a crash whose recovery outlives the test's states.
    const auto stop = engine::begin_engine_operation(*supervisor_, true);
    engine::release_engine_operation(*supervisor_, stop.id);
    // Every engine process a test started is stopped by its pid.
    if (auto child = state_->take_child()) (void)child->kill();
    engine::kill_lingering_engine_processes(*app_);
  }

  [[nodiscard]] std::filesystem::path data_dir() const { return shell_->paths().app_data_dir; }
  [[nodiscard]] std::filesystem::path conf_dir() const { return data_dir() / "engine"; }
  [[nodiscard]] std::filesystem::path record_path() const { return tmp_.path() / "starts.jsonl"; }

  // The fake engine's script; `record` is filled in.
  void write_fake_script(nlohmann::json script = nlohmann::json::object()) {
    script["record"] = record_path().string();
    std::filesystem::create_directories(conf_dir());
    write_file(conf_dir() / "fake-engine.json", script.dump());
  }

  // One JSON object per start of the fake engine.
  [[nodiscard]] std::vector<nlohmann::json> fake_starts() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  bool wait_for_starts(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fake_starts().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Preferences of config.json, replaced whole.
  void set_preferences(const nlohmann::json& preferences) {
    auto store = config::open_store(*app_, config::kConfigStore);
    ASSERT_TRUE(store.has_value());
    (*store)->set("preferences", preferences);
    ASSERT_TRUE((*store)->save().has_value());
  }
  [[nodiscard]] nlohmann::json preferences() const {
    auto store = config::open_store(*app_, config::kConfigStore);
    return (*store)->get("preferences").value_or(nlohmann::json());
  }

  void want_running(bool running) { (void)engine::begin_engine_operation(*supervisor_, !running); }

  // Running (a zombie counts as gone).
  [[nodiscard]] static bool process_alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  }

  bool wait_until(const std::function<bool()>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
  }

  [[nodiscard]] static mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  engine::EngineSupervisor* supervisor_ = nullptr;
  engine::EngineState* state_ = nullptr;
};

}  // namespace kestrune::testing
