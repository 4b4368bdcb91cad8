#pragma once
// The real main window on a private X display and session bus, with the real
// engine behind it, for tests that drive the front end as a user does: the
// page runs small scripts (clicks, key presses, reads of the DOM), and
// screenshots come from the web view's own snapshot.

#include <cairo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/logging.h"
#include "shell/gtk/gtk_shell.h"
#include "startup/exit.h"
#include "startup/handlers.h"
#include "startup/setup.h"
#include "startup/window.h"
#include "support/captured_log.h"
#include "support/desktop_session.h"
#include "support/engine_sandbox.h"
#include "support/fixtures.h"
#include "support/page_pump.h"

namespace kestrune::testing {

class PageTest : public SandboxTest {
 protected:
  using json = nlohmann::json;

  static void SetUpTestSuite() { DesktopSession::ensure(); }

  void SetUp() override {
    paths_ = ShellPaths::under(tmp_.path(), test_resource_dir());
    // The page starts the real engine as soon as it has loaded.
    write_engine_sandbox(paths_.app_data_dir, downloads());
    shell_ = std::make_unique<gtk::GtkShell>(paths_, std::vector<std::string>{"kestrune"});
    app_ = std::make_unique<App>(*shell_, runtime_);
    const ProgramWiring wiring =
        wire_program(*app_, log_policy::LogLevelControl(log::Level::Debug));
    before_window();
    auto built = build_program_shell(*shell_, *app_, wiring);
    ASSERT_TRUE(built) << built.error().text();
    ASSERT_TRUE(built->primary) << "another instance owns the bus name";
  }

  // Runs after the sandbox's files are written and the App exists, before the
  // window is built and its page starts the engine: the place to change what
  // the program finds at start.
  virtual void before_window() {}

  void TearDown() override {
    if (app_ && shell_ && !shell_->finished_code()) {
      run_exit_sequence(*app_, ExitSteps::program_defaults());
    }
    if (app_) (void)wait_for_startup_jobs(*app_, std::chrono::seconds(10));
    runtime_.discard_pending();
    shell_.reset();
    pump_for(std::chrono::milliseconds(50));
  }

  // Iterates the main loop until `pred` holds or `timeout` passes.
  static bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    return testing::pump_until(pred, timeout);
  }
  static void pump_for(std::chrono::milliseconds d) { testing::pump_for(d); }

  // Runs `body` as an async function in the page and waits for its result.
  Result<json> page(const std::string& body) {
    return eval_page(*shell_, body, std::chrono::seconds(30), kIdle);
  }

  // The download list's row named `name` as {gid, state, sub}, or null.
  json named_row(const std::string& name) {
    return page(R"(for (const r of document.querySelectorAll('#task-rows .row')) {
        if (r.querySelector('.name-text').textContent === )" +
                json(name).dump() + R"() return {gid: r.dataset.gid, state: r.dataset.state,
          sub: r.querySelector('.sub').textContent};
      } return null;)")
        .value_or(nullptr);
  }

  // Waits until the JS expression is truthy; the last value read goes to `last`.
  bool wait_page(const std::string& expression, std::chrono::milliseconds timeout,
                 json* last = nullptr) {
    return testing::wait_page(*shell_, expression, timeout, std::chrono::seconds(30), kIdle, last);
  }

  // The front end has loaded, drained its queues and the engine runs.
  bool wait_ready() {
    return pump_until([&] { return shell_->page_loaded(kMainWindowLabel); },
                      std::chrono::seconds(60)) &&
           wait_page(
               "document.documentElement.dataset.ready === 'true' && "
               "document.getElementById('engine').dataset.phase === 'running'",
               std::chrono::seconds(60));
  }

  // A key press as the page receives it, on the element that has the focus.
  void press(const std::string& key, bool ctrl = false, bool shift = false) {
    (void)page(
        "const t = document.activeElement || document.body;"
        "t.dispatchEvent(new KeyboardEvent('keydown', {key: " +
        json(key).dump() + ", ctrlKey: " + (ctrl ? "true" : "false") + ", shiftKey: " +
        (shift ? "true" : "false") + ", bubbles: true, cancelable: true})); return true;");
  }

  static GtkWindow* main_window() { return find_main_window(); }

  void resize(int width, int height) {
    GtkWindow* window = main_window();
    ASSERT_NE(window, nullptr);
    gtk_window_resize(window, width, height);
    ASSERT_TRUE(wait_page(
        "innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height),
        std::chrono::seconds(10)))
        << "the page did not take the size " << width << "x" << height;
    pump_for(std::chrono::milliseconds(200));
  }

  // Saves the visible web view as PNG under the artefact directory (the build's
  // bin/artifacts/frontend, or KESTRUNE_ARTIFACT_DIR); returns the path written.
  std::filesystem::path screenshot(const std::string& name) {
    const char* env = std::getenv("KESTRUNE_ARTIFACT_DIR");
    const auto dir = env != nullptr && *env != '\0' ? std::filesystem::path(env)
                                                    : test_bin_dir() / "artifacts" / "frontend";
    std::filesystem::create_directories(dir);
    const auto path = dir / (name + ".png");
    GtkWindow* window = main_window();
    if (window == nullptr) return {};
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    pump_for(std::chrono::milliseconds(300));  // let the last frame paint
    struct Shot {
      cairo_surface_t* surface = nullptr;
      bool done = false;
    };
    // The callback may outlive a timed-out wait: it owns its own reference.
    auto shot = std::make_shared<Shot>();
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Shot>> held(static_cast<std::shared_ptr<Shot>*>(data));
          (*held)->surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          (*held)->done = true;
        },
        new std::shared_ptr<Shot>(shot));
    if (!pump_until([&] { return shot->done; }, std::chrono::seconds(10)) ||
        shot->surface == nullptr) {
      return {};
    }
    cairo_surface_t* surface = std::exchange(shot->surface, nullptr);
    cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    return path;
  }

  [[nodiscard]] std::filesystem::path downloads() const { return tmp_.path() / "downloads"; }

  static constexpr std::chrono::milliseconds kIdle{5};

  ShellPaths paths_;
  CapturedLog log_;
  Runtime runtime_{2, 2};
  std::unique_ptr<gtk::GtkShell> shell_;
  std::unique_ptr<App> app_;
};

}  // namespace kestrune::testing
