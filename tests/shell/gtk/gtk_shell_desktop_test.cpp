// The real GTK/WebKitGTK window on a private X display and session bus: the
// page from the embedded assets, IPC both ways, single instance, close and exit,
// and a download added through the page with the real engine.
//
// CTest runs each test in a process of its own. Run by hand, give one test per
// run (--gtest_filter): a GtkApplication that once registered on the bus keeps
// its object exported until the web view lets go of its window, so a second
// shell in the same process cannot register the same name.

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/logging.h"
#include "commands/dispatcher.h"
#include "engine/state.h"
#include "services/config/store.h"
#include "shell/gtk/assets.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/window_state.h"
#include "startup/exit.h"
#include "startup/handlers.h"
#include "startup/main_window.h"
#include "startup/setup.h"
#include "startup/window.h"
#include "support/captured_log.h"
#include "support/desktop_session.h"
#include "support/engine_sandbox.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/spawned_process.h"

namespace kestrune::gtk {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::DesktopSession;

constexpr auto kPageTimeout = 60s;
const std::string kMagnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=demo";

// Iterates the main loop until `pred` holds or `timeout` passes.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

// The environment of this process's first child named `comm`, one entry per element.
std::optional<std::vector<std::string>> child_environment(std::string_view comm) {
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size())
      continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != self || line.substr(open + 1, close - open - 1) != comm) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::vector<std::string> vars;
    for (std::string var; std::getline(environ, var, '\0');) vars.push_back(var);
    return vars;
  }
  return std::nullopt;
}

class GtkShellDesktopTest : public testing::SandboxTest {
 protected:
  static void SetUpTestSuite() { DesktopSession::ensure(); }

  void SetUp() override {
    paths_ = ShellPaths::under(tmp_.path(), testing::test_resource_dir());
    // The page starts the real engine as soon as it has loaded.
    testing::write_engine_sandbox(paths_.app_data_dir, downloads());
    shell_ = std::make_unique<GtkShell>(paths_, std::vector<std::string>{"kestrune"});
    app_ = std::make_unique<App>(*shell_, runtime_);
    const ProgramWiring wiring =
        wire_program(*app_, log_policy::LogLevelControl(log::Level::Debug));
    commands::CommandTable* table = wiring.table.get();
    table->add_sync("test_echo_sync", [](App&, const commands::Args& a) -> Result<json> {
      return a.required<json>("value");
    });
    table->add_async("test_echo_async", [](App&, commands::Args a) -> awaitable<Result<json>> {
      co_return json{{"value", a.required<json>("value")}, {"async", true}};
    });
    // Text a command wrote, as the task lists answer: raw separators, a closing
    // script tag and members out of name order.
    table->add_async_value(
        "test_text_reply", [](App&, commands::Args) -> awaitable<Result<commands::ReplyValue>> {
          co_return commands::ReplyValue::from_text(
              "{\"z\":[1,null],\"a\":\"ls\xe2\x80\xa8ps\xe2\x80\xa9 \xc3\xa9 </script>\"}");
        });
    table->add_sync("test_fail", [](App&, const commands::Args&) -> Result<json> {
      return fail(AppError::engine("nope"));
    });
    auto built = build_program_shell(*shell_, *app_, wiring);
    ASSERT_TRUE(built) << built.error().text();
    ASSERT_TRUE(built->primary) << "another instance owns the bus name";
  }

  void TearDown() override {
    // A test that did not exit leaves the engine to the exit sequence, as the program does.
    if (app_ && shell_ && !shell_->finished_code()) {
      run_exit_sequence(*app_, ExitSteps::program_defaults());
    }
    if (app_) (void)wait_for_startup_jobs(*app_, 10s);
    runtime_.discard_pending();
    shell_.reset();
    pump_for(50ms);
  }

  // Through the shared store, as the front end writes its settings; the
  // engine's sandbox settings stay.
  void write_preferences(const json& prefs) {
    auto store = config::open_store(*app_, config::kConfigStore);
    ASSERT_TRUE(store) << store.error();
    json merged = (*store)->get("preferences").value_or(json::object());
    merged.update(prefs);
    (*store)->set("preferences", merged);
  }

  [[nodiscard]] std::filesystem::path downloads() const { return tmp_.path() / "downloads"; }

  // The engine phase the page shows.
  std::string page_engine_phase() {
    return page("return document.getElementById('engine').dataset.phase || '';")
        .value_or("")
        .get<std::string>();
  }

  // Runs `body` as an async function in the page and waits for its result.
  Result<json> page(const std::string& body) {
    std::optional<Result<json>> result;
    shell_->call_page_function(kMainWindowLabel, body,
                               [&](Result<json> r) { result = std::move(r); });
    if (!pump_until([&] { return result.has_value(); }, 30s))
      return fail(AppError::io("page timed out"));
    return *result;
  }

  // The front end has loaded, drained its queues and asked for the engine.
  bool wait_page_ready() {
    return pump_until(
        [&] {
          if (!shell_->page_loaded(kMainWindowLabel)) return false;
          auto ready = page("return document.documentElement.dataset.ready === 'true';");
          return ready && *ready == json(true);
        },
        kPageTimeout);
  }

  GtkWindow* main_window() {
    for (GList* l = gtk_window_list_toplevels(); l != nullptr; l = l->next) {
      auto* w = GTK_WINDOW(l->data);
      if (g_strcmp0(gtk_window_get_title(w), "Kestrune") == 0) return w;
    }
    return nullptr;
  }

  ShellPaths paths_;
  testing::CapturedLog log_;
  Runtime runtime_{2, 2};
  std::unique_ptr<GtkShell> shell_;
  std::unique_ptr<App> app_;
};

TEST_F(GtkShellDesktopTest, TheWindowStartsAndThePageLoadsFromTheEmbeddedAssets) {
  ASSERT_TRUE(shell_->window_exists("main"));
  GtkWindow* window = main_window();
  ASSERT_NE(window, nullptr);
  int width = 0, height = 0, min_width = 0, min_height = 0;
  gtk_window_get_default_size(window, &width, &height);
  gtk_widget_get_size_request(GTK_WIDGET(window), &min_width, &min_height);
  EXPECT_EQ(width, 1068);
  EXPECT_EQ(height, 680);
  EXPECT_EQ(min_width, 373);
  EXPECT_EQ(min_height, 240);

  ASSERT_TRUE(wait_page_ready());
  EXPECT_EQ(page("return location.href;").value_or(nullptr), "kestrune-ui://localhost/index.html");
  EXPECT_EQ(page("return document.title;").value_or(nullptr), "Kestrune");
  // The stylesheet came from the assets too, and the page started the engine.
  EXPECT_EQ(page("return getComputedStyle(document.querySelector('.list-head')).display;")
                .value_or(nullptr),
            "grid");
  EXPECT_EQ(page_engine_phase(), "running");

  // The policy forbids inline scripts.
  auto inline_ran = page(R"(
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.body.append(s);
    await new Promise((r) => setTimeout(r, 100));
    return window.__inlineRan === true;)");
  EXPECT_EQ(inline_ran.value_or(nullptr), false);

  // Nothing draws with GL: GTK started with GL off, and the variable that
  // turned it off is not left behind for the programs we launch.
  GError* gl_error = nullptr;
  GdkGLContext* gl =
      gdk_window_create_gl_context(gtk_widget_get_window(GTK_WIDGET(window)), &gl_error);
  EXPECT_EQ(gl, nullptr);
  if (gl != nullptr) g_object_unref(gl);
  g_clear_error(&gl_error);
  EXPECT_EQ(g_getenv("GDK_GL"), nullptr);

  // Nor does this process load a GL driver for an EGL display it never draws
  // with (the web process, which paints the page, keeps its own), and the
  // variable that kept the vendors out is not left behind either.
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> gl_driver;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("_dri.so") != std::string::npos || line.find("libLLVM") != std::string::npos) {
      gl_driver.push_back(line);
    }
  }
  EXPECT_TRUE(gl_driver.empty()) << gl_driver.front();
  EXPECT_EQ(g_getenv("__EGL_VENDOR_LIBRARY_FILENAMES"), nullptr);

  // WebKit's memory monitor thread, which wakes every few seconds to read
  // /proc/meminfo, is not started; the variable that keeps it off is not left behind.
  std::vector<std::string> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads.push_back(name);
  }
  EXPECT_THAT(threads, ::testing::Not(::testing::Contains("PressureMonitor")));
  EXPECT_EQ(g_getenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"), nullptr);

  // The web process allocates through the system's malloc (WebKit's own
  // allocator would keep a scavenger thread waking after every event); the
  // variable that asks for it reached the web process only: it is not left
  // in our environment, and the engine, started once the page had loaded,
  // did not inherit it.
  EXPECT_EQ(g_getenv("Malloc"), nullptr);
  const auto web = child_environment("WebKitWebProces");
  ASSERT_TRUE(web.has_value());
  EXPECT_THAT(*web, ::testing::Contains("Malloc=1"));
  const auto engine = child_environment("vantoro");
  ASSERT_TRUE(engine.has_value());
  EXPECT_THAT(*engine, ::testing::Not(::testing::Contains(::testing::StartsWith("Malloc="))));

  // The session asks for no accessibility bridge (NO_AT_BRIDGE): the web
  // process got an accessibility bus address where no bus listens, so WebKit
  // does not have the bus started; nothing we start later inherits it.
  EXPECT_EQ(g_getenv("AT_SPI_BUS_ADDRESS"), nullptr);
  EXPECT_THAT(*web, ::testing::Contains("AT_SPI_BUS_ADDRESS=unix:path=/dev/null"));
  EXPECT_THAT(*engine,
              ::testing::Not(::testing::Contains(::testing::StartsWith("AT_SPI_BUS_ADDRESS="))));
}

TEST_F(GtkShellDesktopTest, TheWebViewLibraryAndTheWindowsPolicyAreReported) {
  EXPECT_EQ(shell_->web_view_version(), std::to_string(webkit_get_major_version()) + "." +
                                            std::to_string(webkit_get_minor_version()) + "." +
                                            std::to_string(webkit_get_micro_version()));
  ASSERT_TRUE(pump_until([&] { return shell_->page_loaded(kMainWindowLabel); }, kPageTimeout));
  std::optional<Result<std::string>> policy;
  ASSERT_TRUE(shell_->read_acceleration_policy(
      kMainWindowLabel, [&](Result<std::string> answer) { policy = std::move(answer); }));
  ASSERT_TRUE(pump_until([&] { return policy.has_value(); }, 10s));
  ASSERT_TRUE(*policy) << policy->error().to_string();
  // The window draws in software: its settings say so.
  EXPECT_EQ(**policy, "Never");

  std::optional<Result<std::string>> missing;
  ASSERT_TRUE(shell_->read_acceleration_policy(
      "no-such-window", [&](Result<std::string> answer) { missing = std::move(answer); }));
  ASSERT_TRUE(pump_until([&] { return missing.has_value(); }, 10s));
  EXPECT_FALSE(*missing);
}

TEST_F(GtkShellDesktopTest, EmbeddedAssetsInflateToTheirSources) {
  for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    const auto& asset = kEmbeddedAssets[i];
    SCOPED_TRACE(asset.path);
    auto bytes = inflate_asset(asset);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, testing::read_file(std::filesystem::path(KESTRUNE_SOURCE_DIR) / "frontend" /
                                         asset.path));
    EXPECT_LT(asset.size, asset.original_size);
  }
  EXPECT_NE(find_asset("/"), nullptr);
  EXPECT_EQ(find_asset("/../CMakeLists.txt"), nullptr);
  EXPECT_NE(content_security_policy().find("script-src 'self';"), std::string::npos);
  EXPECT_NE(content_security_policy().find("frame-ancestors 'none'"), std::string::npos);
}

TEST_F(GtkShellDesktopTest, ACommandInvokedFromThePageRoundTrips) {
  ASSERT_TRUE(wait_page_ready());
  const std::pair<std::string, json> rows[] = {
      {"return await window.__KESTRUNE__.invoke('test_echo_sync', {value: [1, 'two']});",
       json::array({1, "two"})},
      {"return await window.__KESTRUNE__.invoke('test_echo_async', {value: 'x'});",
       json{{"value", "x"}, {"async", true}}},
      {"try { await window.__KESTRUNE__.invoke('test_nope', {}); } catch (e) { return e; }",
       "Command test_nope not found"},
      {"try { await window.__KESTRUNE__.invoke('test_fail'); } catch (e) { return e; }",
       json{{"Engine", "nope"}}},
      {"try { await window.__KESTRUNE__.invoke('test_echo_sync', {}); } catch (e) { return e; }",
       "invalid args `value` for command `test_echo_sync`: command test_echo_sync missing required "
       "key value"},
      {"return await window.__KESTRUNE__.invoke('peek_pending_deep_links_silent');", false},
      // Text a command wrote arrives as the same value, members in its order.
      {"const r = await window.__KESTRUNE__.invoke('test_text_reply'); return [Object.keys(r), r];",
       json::array({json::array({"z", "a"}), json{{"z", json::array({1, nullptr})},
                                                  {"a", "ls\u2028ps\u2029 \u00e9 </script>"}}})},
      // Nesting beyond the bound is refused while the message is parsed.
      {"let v = 'x'; for (let i = 0; i < 1000; i++) v = [v];"
       "try { await window.__KESTRUNE__.invoke('test_echo_sync', {value: v}); }"
       " catch (e) { return e; }",
       "invalid args `value` for command `test_echo_sync`: recursion limit exceeded"},
  };
  for (const auto& [body, expected] : rows) {
    SCOPED_TRACE(body);
    auto result = page(body);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, expected);
  }
}

TEST_F(GtkShellDesktopTest, AnEventFromAWorkerReachesThePage) {
  ASSERT_TRUE(wait_page_ready());
  ASSERT_TRUE(
      page("window.__got = []; window.__KESTRUNE__.listen('test:event', (e) => "
           "window.__got.push(e.payload));"));
  runtime_.spawn([app = app_.get()]() -> awaitable<void> {
    (void)app->shell().emit("test:event", json{{"n", 1}, {"text", "ünïcode \u2028 </script>"}});
    co_return;
  });
  json got;
  ASSERT_TRUE(pump_until(
      [&] {
        got = page("return window.__got;").value_or(nullptr);
        return got.is_array() && !got.empty();
      },
      10s));
  EXPECT_EQ(got, json::array({{{"n", 1}, {"text", "ünïcode \u2028 </script>"}}}));
}

TEST_F(GtkShellDesktopTest, ASecondLaunchWithAMagnetLinkRoutesToTheFirstInstance) {
  ASSERT_TRUE(wait_page_ready());
  testing::TempDir other;
  testing::SpawnedProcess second((testing::test_bin_dir() / "kestrune").string(), {kMagnet},
                                 {{"XDG_DATA_HOME", (other.path() / "share").string()},
                                  {"XDG_CONFIG_HOME", (other.path() / "config").string()}});
  std::optional<int> status;
  // The first instance answers the hand-over on this thread's main loop.
  ASSERT_TRUE(pump_until([&] { return (status = second.wait(0ms)).has_value(); }, 60s))
      << second.stderr_text();
  EXPECT_EQ(status, 0) << second.stderr_text();

  json field;
  ASSERT_TRUE(pump_until(
      [&] {
        field = page("return document.getElementById('add-url').value;").value_or(nullptr);
        return field == kMagnet;
      },
      10s))
      << field.dump();
  EXPECT_TRUE(log_.contains("deep_link:route source=single-instance count=1 window_alive=true"));
  // The second process opened no window and set up nothing of its own.
  EXPECT_FALSE(std::filesystem::exists(other.path() / "share" / kAppIdentifier / "webview"));
}

TEST_F(GtkShellDesktopTest, CloseAsksThePageWithoutMinimizeToTray) {
  ASSERT_TRUE(wait_page_ready());
  shell_->request_close("main");
  ASSERT_TRUE(pump_until(
      [&] {
        return page("return document.getElementById('exit-dialog').open;").value_or(nullptr) ==
               true;
      },
      10s));
  EXPECT_EQ(shell_->is_window_visible("main").value_or(false), true);
  EXPECT_EQ(log_.count("window:show-exit-dialog label=main"), 1u);
}

TEST_F(GtkShellDesktopTest, CloseHidesToTheTrayWithMinimizeToTray) {
  ASSERT_TRUE(wait_page_ready());
  write_preferences({{"minimizeToTrayOnClose", true}});
  shell_->request_close("main");
  ASSERT_TRUE(pump_until([&] { return !shell_->is_window_visible("main").value_or(true); }, 10s));
  EXPECT_TRUE(shell_->window_exists("main"));
  EXPECT_FALSE(shell_->finished_code());
  EXPECT_TRUE(log_.contains("lifecycle: cold-start phase ended"));

  // A second launch without arguments brings it back.
  testing::SpawnedProcess second((testing::test_bin_dir() / "kestrune").string(), {});
  ASSERT_TRUE(pump_until([&] { return second.wait(0ms).has_value(); }, 60s))
      << second.stderr_text();
  ASSERT_TRUE(pump_until([&] { return shell_->is_window_visible("main").value_or(false); }, 10s));
}

TEST_F(GtkShellDesktopTest, LightweightCloseDestroysTheWindowAndActivationRebuildsIt) {
  ASSERT_TRUE(wait_page_ready());
  write_preferences(
      {{"minimizeToTrayOnClose", true}, {"lightweightMode", true}, {"keepWindowState", true}});
  shell_->request_close("main");
  ASSERT_TRUE(pump_until([&] { return !shell_->window_exists("main"); }, 10s));
  pump_for(200ms);
  // The last window is gone, yet the program lives on in the tray.
  EXPECT_FALSE(shell_->finished_code());
  EXPECT_TRUE(log_.contains("app:exit-prevented reason=minimize-to-tray"));
  auto saved = read_window_states(paths_.app_config_dir / ".window-state.json");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->contains("main"));

  schedule_main_window_activation(*app_, "tray-activate", true);
  ASSERT_TRUE(pump_until([&] { return shell_->window_exists("main"); }, 10s));
  ASSERT_TRUE(wait_page_ready());
  EXPECT_TRUE(log_.contains("tray:window-recreated label=main"));
}

TEST_F(GtkShellDesktopTest, TheFrontEndsExitStopsTheEngineAndLeavesNoEngineProcess) {
  ASSERT_TRUE(wait_page_ready());
  ASSERT_EQ(page_engine_phase(), "running");
  const auto engine = testing::engine_processes_under(::getpid());
  ASSERT_EQ(engine.size(), 2u) << "vantoro and its aria2c";

  const auto began = std::chrono::steady_clock::now();
  (void)page("window.__KESTRUNE__.invoke('plugin:process|exit', {code: 0}); return true;");
  ASSERT_TRUE(pump_until([&] { return shell_->finished_code().has_value(); }, 15s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_TRUE(testing::wait_processes_gone(engine, 5s));
  EXPECT_FALSE(engine::engine_process_present(*app_->state<engine::EngineState>()));
  EXPECT_EQ(shell_->finished_code(), 0);
  EXPECT_TRUE(log_.contains("app:exit-requested code=Some(0)"));
  EXPECT_TRUE(log_.contains("app:exit — stopping engine and runtime services"));
  EXPECT_TRUE(log_.contains("http_api: stopped"));
  EXPECT_TRUE(std::filesystem::exists(paths_.app_config_dir / ".window-state.json"));
}

TEST_F(GtkShellDesktopTest, WindowStateIsRestoredWhenKept) {
  ASSERT_TRUE(wait_page_ready());
  ASSERT_TRUE(write_window_states(paths_.app_config_dir / ".window-state.json",
                                  {{"main", WindowGeometry{40, 50, 700, 500, false, false}}}));
  write_preferences({{"keepWindowState", true}});
  restore_main_window_state(*app_, "main");
  GtkWindow* window = main_window();
  ASSERT_NE(window, nullptr);
  int width = 0, height = 0;
  ASSERT_TRUE(pump_until(
      [&] {
        gtk_window_get_size(window, &width, &height);
        return width == 700 && height == 500;
      },
      10s))
      << width << "x" << height;
  ASSERT_TRUE(shell_->save_window_state());
  auto saved = read_window_states(paths_.app_config_dir / ".window-state.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at("main").width, 700);
  EXPECT_EQ(saved->at("main").height, 500);
}

// End to end through the page: the user types a URL of the local server, presses
// Add, and the row shows the download as complete.
TEST_F(GtkShellDesktopTest, ThePageAddsADownloadAndShowsItComplete) {
  testing::HttpServer server;
  std::string body(384 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  // Slow enough that the page sees the task active and polls it to the end.
  server.serve_bytes("/e2e.bin", body, {.bytes_per_second = 192 * 1024});

  ASSERT_TRUE(wait_page_ready());
  ASSERT_EQ(page_engine_phase(), "running");
  const auto url = server.url("/e2e.bin");
  ASSERT_TRUE(
      page("document.getElementById('add-url').value = " + json(url).dump() +
           "; document.querySelector('#add-form button[type=submit]').click(); return true;"));

  json row;
  const auto read_row = [&] {
    row = page(R"(const r = document.querySelector('#task-rows .row');
      return r ? {status: r.dataset.status, text: r.textContent} : null;)")
              .value_or(nullptr);
    return row.is_object() && row["status"] == "complete";
  };
  ASSERT_TRUE(pump_until(read_row, 60s)) << row.dump();
  EXPECT_NE(row["text"].get<std::string>().find("e2e.bin"), std::string::npos);
  EXPECT_NE(row["text"].get<std::string>().find("100%"), std::string::npos);
  EXPECT_EQ(page("return document.getElementById('add-url').value;").value_or(nullptr), "");
  EXPECT_EQ(testing::read_file(downloads() / "e2e.bin"), body);
}

// The program itself: run() as a user starts it, a second launch, and SIGTERM.
class ProgramDesktopTest : public testing::SandboxTest {
 protected:
  static void SetUpTestSuite() { DesktopSession::ensure(); }
  std::map<std::string, std::optional<std::string>> env() {
    return {{"XDG_DATA_HOME", (tmp_.path() / "share").string()},
            {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()}};
  }
  std::string log_text() {
    return testing::read_file(tmp_.path() / "share" / kAppIdentifier / "logs" / "kestrune.log");
  }
  static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
};

TEST_F(ProgramDesktopTest, StartsHandsOverASecondLaunchAndExitsOnTerminate) {
  testing::write_engine_sandbox(tmp_.path() / "share" / kAppIdentifier, tmp_.path() / "downloads");
  testing::SpawnedProcess first((testing::test_bin_dir() / "kestrune").string(), {}, env());
  ASSERT_TRUE(
      wait_for([&] { return log_text().find("\"app_started\"") != std::string::npos; }, 60s))
      << first.stderr_text();
  // The page asks for the engine once it has loaded.
  std::vector<pid_t> engine;
  ASSERT_TRUE(wait_for(
      [&] {
        engine = testing::engine_processes_under(first.pid());
        return engine.size() == 2;
      },
      60s))
      << first.stderr_text();

  testing::SpawnedProcess second((testing::test_bin_dir() / "kestrune").string(), {kMagnet}, env());
  EXPECT_EQ(second.wait(60s), 0) << second.stderr_text();
  EXPECT_TRUE(wait_for(
      [&] {
        return log_text().find("deep_link:route source=single-instance count=1") !=
               std::string::npos;
      },
      10s));

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(15s), 0) << first.stderr_text();
  EXPECT_TRUE(testing::wait_processes_gone(engine, 5s));
  const auto text = log_text();
  EXPECT_NE(text.find("app:exit — stopping engine and runtime services"), std::string::npos);
  EXPECT_NE(text.find("http_api: stopped"), std::string::npos);
  // Only one instance ever set up.
  std::size_t starts = 0;
  for (auto pos = text.find("\"message\":\"app_started\""); pos != std::string::npos;
       pos = text.find("\"message\":\"app_started\"", pos + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u) << text;
}

}  // namespace
}  // namespace kestrune::gtk
