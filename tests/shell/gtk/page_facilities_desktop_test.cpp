// The window shell's facilities from the real page on a private X display:
// a record the page logs (and an error it does not catch) lands in
// kestrune.log with the webview source, the clipboard round trip through the
// X selection, and a file dialog opened from the page and cancelled with its
// Cancel button.
//
// One test per process (CTest does so); see gtk_shell_desktop_test.cpp.

#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <thread>

#include "app/logging.h"
#include "shell/gtk/gtk_shell.h"
#include "startup/exit.h"
#include "startup/handlers.h"
#include "startup/setup.h"
#include "support/desktop_session.h"
#include "support/engine_sandbox.h"
#include "support/fixtures.h"

namespace kestrune::gtk {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool pump_main_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

class PageFacilitiesDesktopTest : public testing::SandboxTest {
 protected:
  static void SetUpTestSuite() { testing::DesktopSession::ensure(); }

  void SetUp() override {
    paths_ = ShellPaths::under(tmp_.path(), testing::test_resource_dir());
    testing::write_engine_sandbox(paths_.app_data_dir, tmp_.path() / "downloads");
    log_level_.emplace(log::Level::Debug);
    ASSERT_TRUE(logging::install_app_logger({.log_dir = paths_.app_log_dir}, *log_level_));
    shell_ = std::make_unique<GtkShell>(paths_, std::vector<std::string>{"kestrune"});
    app_ = std::make_unique<App>(*shell_, runtime_);
    const ProgramWiring wiring = wire_program(*app_, *log_level_);
    auto built = build_program_shell(*shell_, *app_, wiring);
    ASSERT_TRUE(built) << built.error().text();
    ASSERT_TRUE(built->primary) << "another instance owns the bus name";
    ASSERT_TRUE(pump_main_until([&] { return shell_->page_loaded(kMainWindowLabel); }, 60s));
  }

  void TearDown() override {
    if (app_ && shell_ && !shell_->finished_code()) {
      run_exit_sequence(*app_, ExitSteps::program_defaults());
    }
    if (app_) (void)wait_for_startup_jobs(*app_, 10s);
    runtime_.discard_pending();
    shell_.reset();
    pump_main_until([] { return false; }, 50ms);
    logging::uninstall_app_logger();
  }

  Result<json> page(const std::string& body) {
    std::optional<Result<json>> result;
    shell_->call_page_function(kMainWindowLabel, body,
                               [&](Result<json> r) { result = std::move(r); });
    if (!pump_main_until([&] { return result.has_value(); }, 30s)) {
      return fail(AppError::io("page timed out"));
    }
    return *result;
  }

  // The lines of kestrune.log whose message is `message`.
  std::vector<json> log_lines(const std::string& message) {
    logging::flush_app_logger();
    std::ifstream in(paths_.app_log_dir / "kestrune.log");
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) {
      auto parsed = json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.value("message", "") == message) out.push_back(parsed);
    }
    return out;
  }

  ShellPaths paths_;
  std::optional<log_policy::LogLevelControl> log_level_;
  Runtime runtime_{2, 2};
  std::unique_ptr<GtkShell> shell_;
  std::unique_ptr<App> app_;
};

TEST_F(PageFacilitiesDesktopTest, PageRecordsLandInTheLogWithTheirSource) {
  auto logged = page(
      "await window.__KESTRUNE__.invoke('plugin:log|log', {level: 'warn', message: "
      "'from the page', location: 'probe.js:1:1', keyValues: {gid: 'abc'}}); return true;");
  ASSERT_TRUE(logged) << logged.error().text();
  // An error the page does not catch goes the same way.
  ASSERT_TRUE(page("setTimeout(() => { throw new Error('boom from the page'); }); return true;"));

  ASSERT_TRUE(pump_main_until([&] { return !log_lines("from the page").empty(); }, 10s));
  const json line = log_lines("from the page").front();
  EXPECT_EQ(line["source"], "webview");
  EXPECT_EQ(line["level"], "WARN");
  EXPECT_EQ(line["target"], "webview");
  EXPECT_EQ(line["fields"], (json{{"gid", "abc"}, {"location", "probe.js:1:1"}}));

  ASSERT_TRUE(pump_main_until(
      [&] {
        return !log_lines("Uncaught Error: boom from the page").empty() ||
               !log_lines("Error: boom from the page").empty();
      },
      10s));
  auto uncaught = log_lines("Uncaught Error: boom from the page");
  if (uncaught.empty()) uncaught = log_lines("Error: boom from the page");
  EXPECT_EQ(uncaught.front()["source"], "webview");
  EXPECT_EQ(uncaught.front()["level"], "ERROR");
}

TEST_F(PageFacilitiesDesktopTest, TheClipboardRoundTrips) {
  auto read = page(
      "await window.__KESTRUNE__.invoke('plugin:clipboard-manager|write_text', "
      "{text: 'magnet:?xt=urn:btih:clip ✓'});"
      "return await window.__KESTRUNE__.invoke('plugin:clipboard-manager|read_text');");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, json("magnet:?xt=urn:btih:clip ✓"));
  // Another program (the X selection as GTK serves it) sees the same text.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "magnet:?xt=urn:btih:clip ✓");
  g_free(text);
}

// Cancels the visible file chooser titled `title`, once it is there.
struct DialogCanceller {
  std::string title;
  bool seen = false;

  static gboolean tick(gpointer data) {
    auto* self = static_cast<DialogCanceller*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l != nullptr; l = l->next) {
      auto* w = GTK_WINDOW(l->data);
      if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_widget_get_mapped(GTK_WIDGET(w))) continue;
      if (self->title != gtk_window_get_title(w)) continue;
      self->seen = true;
      // Without a window manager the dialog never gets the keyboard focus, so
      // the user's click on its Cancel button stands in for Escape.
      GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
      if (cancel != nullptr) gtk_button_clicked(GTK_BUTTON(cancel));
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
  }
};

TEST_F(PageFacilitiesDesktopTest, AFileDialogOpenedFromThePageCanBeCancelled) {
  DialogCanceller canceller{"Pick a torrent"};
  const guint source = g_timeout_add(200, &DialogCanceller::tick, &canceller);
  auto chosen = page(
      "return await window.__KESTRUNE__.invoke('plugin:dialog|open', {title: 'Pick a torrent', "
      "filters: [{name: 'Torrents', extensions: ['torrent']}]});");
  g_source_remove(source);
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_TRUE(canceller.seen);
  EXPECT_EQ(*chosen, json(nullptr));
}

}  // namespace
}  // namespace kestrune::gtk
