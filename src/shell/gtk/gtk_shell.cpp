#include "shell/gtk/gtk_shell.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/glib_support.h"
#include "app/log.h"
#include "record_io/bounded.h"
#include "shell/accessibility.h"
#include "shell/desktop_opener.h"
#include "shell/gtk/assets.h"
#include "shell/gtk/page_script.h"
#include "shell/window_state.h"

namespace kestrune::gtk {

namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "kestrune_lib::shell";
constexpr int kMainWidth = 1068;
constexpr int kMainHeight = 680;
constexpr int kMainMinWidth = 373;
constexpr int kMainMinHeight = 240;
constexpr const char* kMessageChannel = "kestrune";
constexpr const char* kNoPressureMonitor = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";
// Makes WebKit's allocator hand every allocation to the system's malloc.
constexpr const char* kSystemMalloc = "Malloc";

// Without an assistive technology on the desktop nobody reads our windows
// through the accessibility bus, yet joining it has the session bus start
// that bus, its own bus daemon and its registry for us (three processes),
// and GTK waits for that start before the window maps. GTK stays off it with
// NO_AT_BRIDGE; WebKit asks the session bus for the accessibility bus's
// address unless AT_SPI_BUS_ADDRESS names one, and an address where no bus
// can ever listen keeps its processes off it too. The address is set and
// taken away like the allocator's variable (`begin_web_process_variable`).
// An assistive technology started later finds the window after a restart.
constexpr const char* kNoAtBridge = "NO_AT_BRIDGE";
constexpr const char* kAtSpiBusAddress = "AT_SPI_BUS_ADDRESS";
constexpr const char* kNoAccessibilityBus = "unix:path=/dev/null";

// The file manager and the launcher entry on the session bus.
DesktopOpener& session_opener() {
  static DesktopOpener opener;
  return opener;
}

// A JS expression for a JSON value: ASCII-only JSON is valid JavaScript.
std::string js_value(const json& value) {
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

struct Boxed {
  std::function<void()> fn;
};

gboolean run_boxed(gpointer data) {
  static_cast<Boxed*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_boxed(gpointer data) {
  delete static_cast<Boxed*>(data);
}

// Nothing in our windows draws with GL: the web view composites nothing (its
// hardware-acceleration policy below), yet GTK creates a GL context for it,
// which on a software GL means a rasteriser thread per core and their memory.
// GDK reads GDK_GL once, when it initialises; the variable is set only around
// that moment, and only when the user has not set it, so programs we launch
// and the web processes never inherit it. GTK decides at the same moment
// whether to join the accessibility bus (NO_AT_BRIDGE), which is left when
// no assistive technology runs (see `kAtSpiBusAddress`).
void init_gtk_without_gl(bool without_accessibility) {
  const bool user_choice = g_getenv("GDK_GL") != nullptr;
  if (!user_choice) g_setenv("GDK_GL", "disable", TRUE);
  const bool bridge_ours = without_accessibility && g_getenv(kNoAtBridge) == nullptr;
  if (bridge_ours) g_setenv(kNoAtBridge, "1", TRUE);
  // Without a display this fails; the application's own start reports it.
  (void)gtk_init_check(nullptr, nullptr);
  if (bridge_ours) g_unsetenv(kNoAtBridge);
  if (!user_choice) g_unsetenv("GDK_GL");
}

// The web view paints in software and GDK has GL off, so this process never
// draws with EGL; WebKit opens an EGL display here all the same, and on Mesa
// that loads the DRI driver and the LLVM it links (some 25 MiB). The vendor
// library (libglvnd) reads its list of vendors once, at the first EGL call:
// making that call here with the list pointed at nothing leaves this process
// without EGL, and WebKit goes on without it. The web process does need EGL;
// the variable is set only around that call, so it and the programs we launch
// never inherit it. A user's own vendor choice is left alone.
void init_egl_without_vendors() {
  constexpr const char* kVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";
  if (g_getenv(kVendorFiles) != nullptr || g_getenv("__EGL_VENDOR_LIBRARY_DIRS") != nullptr) {
    return;
  }
  // WebKit links the library; without it there is nothing to keep out.
  void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (egl == nullptr) return;
  using QueryString = const char* (*)(void* display, int name);
  constexpr int kEglExtensions = 0x3055;
  if (auto* query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString"))) {
    g_setenv(kVendorFiles, "/dev/null", TRUE);
    (void)query(nullptr, kEglExtensions);
    g_unsetenv(kVendorFiles);
  }
  ::dlclose(egl);
}

// WebKit's own allocator runs a scavenger thread that, after any activity,
// wakes ten times a second for a second or more to return memory: every
// statistics event of an idle program woke it in the web process, costing
// more than the event itself. The system allocator keeps no such thread, and
// one small local page needs none of the other's speed. WebKit reads the
// variable at a process's first allocation, so it reaches the web and network
// processes only: this process allocated through WebKit while its libraries
// loaded, before any code of ours ran. It is set while the shell is made (no
// other thread runs yet, so the environment is ours alone) and taken away once
// the main window's web process is launched (`end_web_process_variable`),
// so programs we launch never inherit it. Taking a variable away never frees
// the environment's storage, which other threads may be reading by then. A
// user's own setting is left alone.
bool begin_web_process_variable(const char* name, const char* value) {
  if (g_getenv(name) != nullptr) return false;
  g_setenv(name, value, TRUE);
  return true;
}

void end_web_process_variable(const char* name, bool& ours) {
  if (!ours) return;
  ours = false;
  g_unsetenv(name);
}

// The page's script heap is small, yet every collection in the web process
// started one marking thread per core (eight here), which spun on
// sched_yield for their share of a few milliseconds' work: an idle window's
// timed collection cost some 600 system calls against 40 with the collector
// marking alone, and seven idle helper threads went with it. Set and taken
// away with the allocator's variable above, for the same reasons.
constexpr const char* kGcMarkers = "JSC_numberOfGCMarkers";

// Our own process keeps WebKit's allocator (see above), and its scavenger
// thread woke ten times a second for seconds after every message to or from
// the page, so an idle program never let it sleep. It is suspended for good;
// what it would have returned is returned at once after the few large
// messages (a long task list), the only ones that leave much free memory
// behind. Both calls are unpublished symbols of WebKit's JavaScriptCore
// library, `WTF::fastDisableScavenger()` and `WTF::releaseFastMallocFreeMemory()`
// (no arguments, nothing returned), looked up by their mangled names, which
// spell out that empty parameter list: where the library lacks them, nothing
// is called and the scavenger runs as before, at the cost of its wake-ups.
using MallocCall = void (*)();
MallocCall webkit_malloc_call(const char* symbol) {
  return reinterpret_cast<MallocCall>(::dlsym(RTLD_DEFAULT, symbol));
}

// The suspension waits for the scavenger's next wake-up, up to a tenth of a
// second, so it is made on a short-lived thread of its own rather than hold
// up the window. It reads no environment, which the shell is still changing.
void suspend_webkit_scavenger() {
  const MallocCall disable = webkit_malloc_call("_ZN3WTF20fastDisableScavengerEv");
  if (disable == nullptr) return;
  try {
    std::thread(disable).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the scavenger keeps running.
  }
}

constexpr std::size_t kLargePageMessage = std::size_t{1} << 20;

void release_webkit_free_memory() {
  static const MallocCall release = webkit_malloc_call("_ZN3WTF27releaseFastMallocFreeMemoryEv");
  if (release != nullptr) release();
}

}  // namespace

struct WindowEntry {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // owned by the view
  bool loaded = false;
  WindowGeometry geometry;  // what the window-state file gets for it
};

struct WindowContext {
  GtkShell::Impl* impl;
  std::string label;
};

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  ShellPaths paths;
  std::vector<std::string> argv;
  GtkShellOptions options;
  std::thread::id main_thread = std::this_thread::get_id();

  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  ShellHandlers handlers;
  bool held = false;
  std::vector<guint> unix_signal_sources;
  bool system_malloc_set = false;  // see begin_web_process_variable
  bool gc_markers_set = false;     // see kGcMarkers
  bool a11y_address_set = false;   // see kAtSpiBusAddress

  // Written on the main thread; read from any thread to answer window_exists.
  mutable std::mutex mutex;
  std::map<std::string, WindowEntry, std::less<>> windows;

  bool exiting = false;
  std::optional<int> finished;
  bool restart_requested = false;

  [[nodiscard]] bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Queues `fn` for the main loop, from any thread, never running it inline.
  // (g_main_context_invoke would run it on a worker that happens to acquire the
  // default context between two iterations of the main thread.)
  void post(std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_boxed, new Boxed{std::move(fn)}, free_boxed);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }

  // Runs `fn` on the main thread and waits for its result.
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    if (on_main()) return fn();
    using R = decltype(fn());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    return future.get();
  }

  [[nodiscard]] fs::path window_state_file() const {
    return paths.app_config_dir / std::string(kWindowStateFileName);
  }

  // --- windows (main thread) ---

  WindowEntry* entry(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }

  Result<GtkWindow*> window_of(std::string_view label) {
    std::lock_guard lk(mutex);
    auto* e = entry(label);
    if (e == nullptr) return fail(AppError::not_found(fmt::format("window {} not found", label)));
    return GTK_WINDOW(e->window);
  }

  WebKitWebContext* web_context() {
    if (context != nullptr) return context;
    // The web view keeps its storage under the application data directory.
    const auto base = paths.app_local_data_dir / "webview";
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                        "base-cache-directory", (base / "cache").c_str(), nullptr);
    // WebKit watches the system's memory from a thread of ours that reads
    // /proc/meminfo a byte at a time every five seconds, to tell the web
    // process to shed its caches; for one small local page that is a wake-up
    // for nothing. WebKit reads the variable that leaves it off when the
    // context is made: it is set only for that moment, so neither the web
    // processes nor the programs we launch inherit it.
    const bool user_choice = g_getenv(kNoPressureMonitor) != nullptr;
    if (!user_choice) g_setenv(kNoPressureMonitor, "1", TRUE);
    context = webkit_web_context_new_with_website_data_manager(data);
    if (!user_choice) g_unsetenv(kNoPressureMonitor);
    g_object_unref(data);
    // One local page served from memory: no page or resource cache to keep warm.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(),
                                           &Impl::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kAppScheme).c_str());
    return context;
  }

  Result<void> create_window(const std::string& label) {
    auto framed = create_frame(label);
    if (!framed) return fail(framed.error());
    if (*framed) attach_view(label);
    return {};
  }

  // The window without its page, shown (its map reaches the display with the
  // next flush). Answers false when the window existed already.
  Result<bool> create_frame(const std::string& label) {
    {
      std::lock_guard lk(mutex);
      if (entry(label) != nullptr) return false;
    }
    if (app == nullptr) return fail(AppError::io("the window shell is not built"));
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), std::string(kProductName).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), kMainWidth, kMainHeight);
    gtk_widget_set_size_request(window, kMainMinWidth, kMainMinHeight);
    if (auto icon = self->resource_path("icons/kestrune.png"); icon) {
      // A missing or unreadable icon leaves the desktop's default one.
      (void)gtk_window_set_icon_from_file(GTK_WINDOW(window), icon->c_str(), nullptr);
    }
    auto* ctx = new WindowContext{this, label};
    g_object_set_data_full(G_OBJECT(window), "kestrune-window", ctx,
                           [](gpointer p) { delete static_cast<WindowContext*>(p); });
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), ctx);
    g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), ctx);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::on_window_state), ctx);
    {
      std::lock_guard lk(mutex);
      WindowEntry e;
      e.window = window;
      e.geometry.width = kMainWidth;
      e.geometry.height = kMainHeight;
      windows[label] = e;
    }
    gtk_widget_show(window);
    log::debug(kTarget, fmt::format("window:created label={}", label));
    return true;
  }

  // The window's web view with the program's page, loading.
  void attach_view(const std::string& label) {
    GtkWidget* window = nullptr;
    {
      std::lock_guard lk(mutex);
      if (auto* e = entry(label)) window = e->window;
    }
    if (window == nullptr) return;  // closed before its page came
    auto* ctx = static_cast<WindowContext*>(g_object_get_data(G_OBJECT(window), "kestrune-window"));

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, kMessageChannel);
    WebKitUserScript* script =
        webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, g_getenv("KESTRUNE_DEVTOOLS") != nullptr);
    webkit_settings_set_enable_write_console_messages_to_stdout(
        settings, g_getenv("KESTRUNE_WEBVIEW_CONSOLE") != nullptr);
    // A list and a few dialogs draw fine in software; compositing would double
    // the web process's memory and start a dozen threads that idle for nothing.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                              "user-content-manager", content, "settings", settings,
                                              nullptr));
    g_object_unref(content);
    g_object_unref(settings);

    g_signal_connect(content, "script-message-received::kestrune",
                     G_CALLBACK(&Impl::on_script_message), ctx);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), ctx);
    // The page draws its own menus; the web view's (Back, Reload, Inspect) never show.
    g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::on_context_menu), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), ctx);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated),
                     ctx);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    {
      std::lock_guard lk(mutex);
      if (auto* e = entry(label)) {
        e->view = view;
        e->content = content;
      }
    }
    webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/index.html").c_str());
    gtk_widget_show(GTK_WIDGET(view));
  }

  void evaluate(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    // Once the message has left (the main loop runs the send first), its
    // copies go back to the system; see suspend_webkit_scavenger.
    if (script.size() >= kLargePageMessage) {
      g_idle_add_full(
          G_PRIORITY_LOW,
          [](gpointer) -> gboolean {
            release_webkit_free_memory();
            return G_SOURCE_REMOVE;
          },
          nullptr, nullptr);
    }
  }

  // Sends the page's pending call `id` its reply.
  void deliver_reply(const std::string& label, const json& id, const Reply& reply) {
    WebKitWebView* view = nullptr;
    {
      std::lock_guard lk(mutex);
      if (auto* e = entry(label)) view = e->view;
    }
    if (view == nullptr) return;  // the page went away; nobody waits any more
    const bool ok = reply.has_value();
    // One call whose only argument is JSON: JavaScriptCore reads such a script
    // with its JSON parser instead of compiling it as a program, which for the
    // whole list of 10,000 tasks left the web process 48 MiB larger.
    evaluate(view, fmt::format("__KESTRUNE_IPC__.reply({{\"id\":{},\"ok\":{},\"value\":{}}});",
                               js_value(id), ok ? "true" : "false",
                               ok ? reply_script(*reply) : js_value(reply.error())));
  }

  void deliver_event(std::optional<std::string> label, const std::string& event,
                     const json& payload) {
    const auto script =
        fmt::format("window.__KESTRUNE_IPC__&&window.__KESTRUNE_IPC__.event({},{});",
                    js_value(event), js_value(payload));
    std::vector<WebKitWebView*> views;
    {
      std::lock_guard lk(mutex);
      for (auto& [l, e] : windows) {
        if (!label || l == *label) views.push_back(e.view);
      }
    }
    for (auto* v : views) {
      if (v != nullptr) evaluate(v, script);
    }
  }

  void save_states(const std::optional<std::string>& only) {
    auto states = read_window_states(window_state_file());
    WindowStates merged = states ? *states : WindowStates{};
    {
      std::lock_guard lk(mutex);
      for (auto& [label, e] : windows) {
        if (only && label != *only) continue;
        // Size and position are kept from the last time the window was neither
        // maximised nor full screen, so a restore returns to that size.
        if (!e.geometry.maximized && !e.geometry.fullscreen) {
          gtk_window_get_size(GTK_WINDOW(e.window), &e.geometry.width, &e.geometry.height);
          gtk_window_get_position(GTK_WINDOW(e.window), &e.geometry.x, &e.geometry.y);
        }
        merged[label] = e.geometry;
      }
    }
    if (auto written = write_window_states(window_state_file(), merged); !written) {
      log::warn(kTarget, fmt::format("window-state:save-failed error={}", written.error().text()));
    }
  }

  // GTK keeps a reference of its own to the application, so dropping ours does
  // not give up the name; a restart needs it free for the new copy.
  void release_bus_name() {
    if (app == nullptr || !g_application_get_is_registered(G_APPLICATION(app))) return;
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app));
    if (bus == nullptr) return;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", options.application_id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }

  // --- exit (main thread) ---

  void request_exit(std::optional<int> code) {
    if (exiting) return;
    const bool refused =
        handlers.run_event && handlers.run_event({RunEvent::Kind::ExitRequested, code});
    if (!refused) begin_exit(code.value_or(0));
  }

  void begin_exit(int code) {
    if (exiting) return;
    exiting = true;
    save_states(std::nullopt);
    if (handlers.run_event) (void)handlers.run_event({RunEvent::Kind::Exit, code});
    finished = code;
    std::vector<GtkWidget*> open;
    {
      std::lock_guard lk(mutex);
      for (auto& [label, e] : windows) open.push_back(e.window);
    }
    for (auto* w : open) gtk_widget_destroy(w);
    if (app != nullptr) {
      if (held) {
        g_application_release(G_APPLICATION(app));
        held = false;
      }
      g_application_quit(G_APPLICATION(app));
    }
  }

  // --- signal handlers ---

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto* asset = find_asset(path != nullptr ? path : "/");
    if (asset == nullptr) {
      GError* error =
          g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset %s", path ? path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto bytes = inflate_asset(*asset);
    if (!bytes) {
      GError* error =
          g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", bytes.error().text().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const auto size = static_cast<gssize>(bytes->size());
    GBytes* data = g_bytes_new(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    const auto mime = std::string(mime_type_for(asset->path));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace the response's own, so they carry the content type as well.
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                content_security_policy().c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
    auto* ctx = static_cast<WindowContext*>(data);
    Impl* impl = ctx->impl;
    WebKitWebView* view = nullptr;
    {
      std::lock_guard lk(impl->mutex);
      if (auto* e = impl->entry(ctx->label)) view = e->view;
    }
    // Only the program's own page may call commands.
    const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    if (uri == nullptr || !std::string_view(uri).starts_with(std::string(kAppOrigin) + "/")) {
      log::warn(kTarget, fmt::format("ipc:rejected label={} reason=foreign-page", ctx->label));
      return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_json(value, 0);
    // The message wraps the arguments in one more level than the dispatcher allows them.
    auto parsed = kestrune::record_io::parse_bounded(text != nullptr ? text : "",
                                                     kestrune::record_io::kMaxDepth + 1);
    g_free(text);
    json& message = parsed.value;
    const bool deep_args = parsed.too_deep && parsed.outer_key == "args";
    if (!message.is_object() || !message.contains("id") || !message["cmd"].is_string() ||
        (parsed.too_deep && !deep_args)) {
      log::warn(kTarget, fmt::format("ipc:rejected label={} reason=malformed", ctx->label));
      return;
    }
    const json id = message["id"];
    const std::string label = ctx->label;
    const std::string name = message["cmd"].get<std::string>();
    if (deep_args) {
      impl->deliver_reply(label, id,
                          std::unexpected(json(args_too_deep_text(name, parsed.inner_key))));
      return;
    }
    json args = message.contains("args") ? std::move(message["args"]) : json::object();
    Invoke invoke{name, std::move(args), [impl, label, id](Reply reply) {
                    impl->post([impl, label, id, reply = std::move(reply)] {
                      impl->deliver_reply(label, id, reply);
                    });
                  }};
    const bool handled = impl->handlers.invoke && impl->handlers.invoke(std::move(invoke));
    if (!handled) {
      impl->deliver_reply(label, id, std::unexpected(json(command_not_found_text(name))));
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* ctx = static_cast<WindowContext*>(data);
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        uri.starts_with(std::string(kAppOrigin) + "/")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // The page never leaves the program's assets; web links go to the browser.
    webkit_policy_decision_ignore(decision);
    const std::string_view scheme(uri.substr(0, uri.find(':')));
    if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
      (void)ctx->impl->self->open_url(uri);
    }
    return TRUE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult* hit, gpointer) {
    // Text fields keep the editing items (cut, copy, paste); nothing else shows.
    if (webkit_hit_test_result_context_is_editable(hit)) {
      GList* items = g_list_copy(webkit_context_menu_get_items(menu));
      for (GList* l = items; l != nullptr; l = l->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        switch (webkit_context_menu_item_get_stock_action(item)) {
          case WEBKIT_CONTEXT_MENU_ACTION_CUT:
          case WEBKIT_CONTEXT_MENU_ACTION_COPY:
          case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
          case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
          case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
            break;
          default:
            webkit_context_menu_remove(menu, item);
        }
      }
      g_list_free(items);
      return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* ctx = static_cast<WindowContext*>(data);
    std::lock_guard lk(ctx->impl->mutex);
    if (auto* e = ctx->impl->entry(ctx->label)) {
      if (event == WEBKIT_LOAD_STARTED) e->loaded = false;
      if (event == WEBKIT_LOAD_FINISHED) e->loaded = true;
    }
  }

  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* ctx = static_cast<WindowContext*>(data);
    if (ctx->impl->exiting) return;
    log::warn(kTarget, fmt::format("webview:process-terminated label={} reason={}", ctx->label,
                                   static_cast<int>(reason)));
    webkit_web_view_reload(view);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* ctx = static_cast<WindowContext*>(data);
    Impl* impl = ctx->impl;
    if (impl->exiting || !impl->handlers.window_event) return FALSE;
    const bool prevent =
        impl->handlers.window_event({ctx->label, WindowEvent::Kind::CloseRequested});
    return prevent ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* ctx = static_cast<WindowContext*>(data);
    Impl* impl = ctx->impl;
    const std::string label = ctx->label;
    if (!impl->exiting) impl->save_states(label);
    bool last = false;
    {
      std::lock_guard lk(impl->mutex);
      // A message still in flight from the dying page must not reach `ctx`, which goes with the
      // window.
      if (auto* e = impl->entry(label); e != nullptr && e->content != nullptr) {
        g_signal_handlers_disconnect_by_data(e->content, ctx);
      }
      impl->windows.erase(label);
      last = impl->windows.empty();
    }
    if (impl->exiting) return;
    if (impl->handlers.window_event) {
      (void)impl->handlers.window_event({label, WindowEvent::Kind::Destroyed});
    }
    // The last window went away: the shell asks to exit without a code.
    if (last) impl->request_exit(std::nullopt);
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* ctx = static_cast<WindowContext*>(data);
    std::lock_guard lk(ctx->impl->mutex);
    if (auto* e = ctx->impl->entry(ctx->label)) {
      e->geometry.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
      e->geometry.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    return FALSE;
  }

  static gint on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!g_application_command_line_get_is_remote(command_line)) return 0;  // our own launch
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    if (impl->handlers.second_instance) {
      impl->handlers.second_instance(std::move(args), cwd != nullptr ? cwd : "");
    }
    return 0;
  }

  static gboolean on_terminate_signal(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    log::info(kTarget, "app:terminate-signal");
    // The session is ending: an explicit exit, so the engine is stopped in order.
    impl->request_exit(0);
    return G_SOURCE_CONTINUE;
  }
};

// --- GtkShell -----------------------------------------------------------------

GtkShell::GtkShell(ShellPaths paths, std::vector<std::string> argv, GtkShellOptions options)
    : impl_(std::make_unique<Impl>()) {
  // Start-up builds the shell before the run time starts its threads, so the
  // environment is still ours alone here.
  impl_->system_malloc_set = begin_web_process_variable(kSystemMalloc, "1");
  impl_->gc_markers_set = begin_web_process_variable(kGcMarkers, "1");
  // A user's own bus address decides alone; a user's NO_AT_BRIDGE says that
  // no assistive technology is wanted, which keeps WebKit off the bus too.
  const bool without_accessibility =
      g_getenv(kAtSpiBusAddress) == nullptr &&
      (g_getenv(kNoAtBridge) != nullptr || !assistive_technology_running());
  if (without_accessibility) {
    impl_->a11y_address_set = begin_web_process_variable(kAtSpiBusAddress, kNoAccessibilityBus);
  }
  init_gtk_without_gl(without_accessibility);
  init_egl_without_vendors();
  suspend_webkit_scavenger();
  impl_->self = this;
  impl_->paths = std::move(paths);
  impl_->argv = std::move(argv);
  if (impl_->argv.empty()) impl_->argv.push_back("kestrune");
  impl_->options = std::move(options);
  impl_->app = gtk_application_new(impl_->options.application_id.c_str(),
                                   G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(&Impl::on_command_line), impl_.get());
  // Made now, while no other thread reads the environment it changes for a moment.
  (void)impl_->web_context();
}

GtkShell::~GtkShell() {
  for (guint id : impl_->unix_signal_sources) g_source_remove(id);
  std::vector<GtkWidget*> open;
  {
    std::lock_guard lk(impl_->mutex);
    impl_->exiting = true;
    for (auto& [label, e] : impl_->windows) open.push_back(e.window);
  }
  for (auto* w : open) gtk_widget_destroy(w);
  // Run what is still queued for the main loop (replies, events) while the shell exists.
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i)
    g_main_context_iteration(nullptr, FALSE);
  if (impl_->held) g_application_release(G_APPLICATION(impl_->app));
  impl_->release_bus_name();
  g_clear_object(&impl_->app);
  g_clear_object(&impl_->context);
}

Result<WindowShell::Built> GtkShell::build(ShellHandlers handlers, std::function<void()> setup) {
  // However this ends, the main window's web process (if any) has been launched.
  struct EndWebProcessVariables {
    bool& ours;
    bool& markers;
    bool& a11y_address;
    ~EndWebProcessVariables() {
      end_web_process_variable(kSystemMalloc, ours);
      end_web_process_variable(kGcMarkers, markers);
      end_web_process_variable(kAtSpiBusAddress, a11y_address);
    }
  } end_variables{impl_->system_malloc_set, impl_->gc_markers_set, impl_->a11y_address_set};
  impl_->handlers = std::move(handlers);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &error)) {
    return fail(AppError::io("Failed to register the application: " + take_gerror(error)));
  }
  if (g_application_get_is_remote(G_APPLICATION(impl_->app))) {
    // Another instance runs: hand it our command line and end with its answer.
    std::vector<char*> argv;
    for (auto& a : impl_->argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = g_application_run(G_APPLICATION(impl_->app),
                                         static_cast<int>(impl_->argv.size()), argv.data());
    return Built{false, status};
  }
  // Closing or destroying windows must not end the process; exits are ours to decide.
  g_application_hold(G_APPLICATION(impl_->app));
  impl_->held = true;
  for (int sig : {SIGTERM, SIGINT}) {
    impl_->unix_signal_sources.push_back(
        g_unix_signal_add(sig, &Impl::on_terminate_signal, impl_.get()));
  }
  // The window maps before its web view is made and its page starts loading:
  // setup decides first whether it stays hidden (a start at login), then the
  // display is flushed, so the window shows at once and the page follows.
  const std::string label(kMainWindowLabel);
  auto framed = impl_->create_frame(label);
  if (!framed) return fail(framed.error());
  if (setup) setup();
  gdk_display_flush(gdk_display_get_default());
  impl_->attach_view(label);
  return Built{true, 0};
}

int GtkShell::run() {
  std::vector<char*> argv;
  for (auto& a : impl_->argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  (void)g_application_run(G_APPLICATION(impl_->app), static_cast<int>(impl_->argv.size()),
                          argv.data());
  const int code = impl_->finished.value_or(0);
  if (impl_->restart_requested) {
    // Give up the bus name first, so the new copy becomes the primary instance.
    impl_->release_bus_name();
    GError* error = nullptr;
    std::vector<char*> args;
    std::string exe = "/proc/self/exe";
    args.push_back(exe.data());
    for (std::size_t i = 1; i < impl_->argv.size(); ++i) args.push_back(impl_->argv[i].data());
    args.push_back(nullptr);
    if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                       &error)) {
      log::error(kTarget, fmt::format("app:restart-failed error={}", take_gerror(error)));
    }
  }
  return code;
}

const ShellPaths& GtkShell::paths() const {
  return impl_->paths;
}

Result<void> GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  impl_->post([impl = impl_.get(), event = std::string(event), payload] {
    impl->deliver_event(std::nullopt, event, payload);
  });
  return {};
}

Result<void> GtkShell::emit_to(std::string_view label, std::string_view event,
                               const nlohmann::json& payload) {
  impl_->post([impl = impl_.get(), label = std::string(label), event = std::string(event),
               payload] { impl->deliver_event(label, event, payload); });
  return {};
}

void GtkShell::run_on_main_thread(std::function<void()> fn) {
  if (impl_->on_main()) {
    fn();
    return;
  }
  impl_->post(std::move(fn));
}

bool GtkShell::window_exists(std::string_view label) {
  std::lock_guard lk(impl_->mutex);
  return impl_->entry(label) != nullptr;
}

Result<void> GtkShell::create_main_window() {
  return impl_->call([this] { return impl_->create_window(std::string(kMainWindowLabel)); });
}

Result<void> GtkShell::show_window(std::string_view label) {
  return impl_->call([this, label = std::string(label)]() -> Result<void> {
    auto w = impl_->window_of(label);
    if (!w) return fail(w.error());
    gtk_widget_show(GTK_WIDGET(*w));
    return {};
  });
}

Result<void> GtkShell::hide_window(std::string_view label) {
  return impl_->call([this, label = std::string(label)]() -> Result<void> {
    auto w = impl_->window_of(label);
    if (!w) return fail(w.error());
    gtk_widget_hide(GTK_WIDGET(*w));
    return {};
  });
}

Result<void> GtkShell::focus_window(std::string_view label) {
  return impl_->call([this, label = std::string(label)]() -> Result<void> {
    auto w = impl_->window_of(label);
    if (!w) return fail(w.error());
    gtk_window_present(*w);
    return {};
  });
}

Result<void> GtkShell::unminimize_window(std::string_view label) {
  return impl_->call([this, label = std::string(label)]() -> Result<void> {
    auto w = impl_->window_of(label);
    if (!w) return fail(w.error());
    gtk_window_deiconify(*w);
    return {};
  });
}

Result<void> GtkShell::destroy_window(std::string_view label) {
  return impl_->call([this, label = std::string(label)]() -> Result<void> {
    auto w = impl_->window_of(label);
    if (!w) return fail(w.error());
    gtk_widget_destroy(GTK_WIDGET(*w));
    return {};
  });
}

Result<bool> GtkShell::is_window_visible(std::string_view label) {
  return impl_->call([this, label = std::string(label)]() -> Result<bool> {
    auto w = impl_->window_of(label);
    if (!w) return fail(w.error());
    return gtk_widget_get_visible(GTK_WIDGET(*w)) != FALSE;
  });
}

std::string GtkShell::web_view_version() const {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                     webkit_get_micro_version());
}

Result<void> GtkShell::read_acceleration_policy(std::string_view label,
                                                std::function<void(Result<std::string>)> answer) {
  if (!answer) return fail(AppError::invalid_input("no answer to give the policy to"));
  run_on_main_thread([this, label = std::string(label), answer = std::move(answer)] {
    WebKitWebView* view = nullptr;
    {
      std::lock_guard lk(impl_->mutex);
      if (auto* e = impl_->entry(label)) view = e->view;
    }
    if (view == nullptr) {
      answer(fail(AppError::not_found(fmt::format("window {} has no web view", label))));
      return;
    }
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (settings == nullptr) {
      answer(fail(AppError::not_found("WebKitGTK settings are not available")));
      return;
    }
    const int policy = static_cast<int>(webkit_settings_get_hardware_acceleration_policy(settings));
    switch (policy) {
      case WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND:
        answer(std::string("OnDemand"));
        return;
      case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS:
        answer(std::string("Always"));
        return;
      case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER:
        answer(std::string("Never"));
        return;
      default:
        answer(fmt::format("__Unknown({})", policy));
        return;
    }
  });
  return {};
}

Result<void> GtkShell::set_window_alpha(std::string_view label, double alpha) {
  return impl_->call([this, label = std::string(label), alpha]() -> Result<void> {
    auto w = impl_->window_of(label);
    if (!w) return fail(w.error());
    gtk_widget_set_opacity(GTK_WIDGET(*w), alpha);
    return {};
  });
}

Result<void> GtkShell::save_window_state() {
  impl_->call([this] {
    impl_->save_states(std::nullopt);
    return 0;
  });
  return {};
}

Result<void> GtkShell::restore_window_state(std::string_view label) {
  return impl_->call([this, label = std::string(label)]() -> Result<void> {
    auto w = impl_->window_of(label);
    if (!w) return fail(w.error());
    auto states = read_window_states(impl_->window_state_file());
    if (!states) return fail(states.error());
    auto it = states->find(label);
    if (it == states->end()) return {};
    const WindowGeometry& g = it->second;
    gtk_window_resize(*w, std::max(g.width, kMainMinWidth), std::max(g.height, kMainMinHeight));
    // Only a position on a monitor that still exists is restored.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(*w));
    for (int i = 0; display != nullptr && i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle area;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
      if (g.x >= area.x && g.y >= area.y && g.x < area.x + area.width &&
          g.y < area.y + area.height) {
        gtk_window_move(*w, g.x, g.y);
        break;
      }
    }
    if (g.maximized) gtk_window_maximize(*w);
    if (g.fullscreen) gtk_window_fullscreen(*w);
    return {};
  });
}

Result<void> GtkShell::open_path(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error) != FALSE;
  g_free(uri);
  if (!ok) return fail(AppError::io(take_gerror(error)));
  return {};
}

Result<void> GtkShell::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    return fail(AppError::io(take_gerror(error)));
  }
  return {};
}

Result<void> GtkShell::reveal_item_in_dir(const std::string& path) {
  return session_opener().reveal_item(path);
}

Result<void> GtkShell::set_progress_bar(std::string_view label, const ProgressBarState& state) {
  if (!window_exists(label)) return fail(AppError::not_found("window " + std::string(label)));
  return session_opener().update_launcher_entry(kLauncherDesktopId, state);
}

Result<void> GtkShell::set_clipboard_text(const std::string& text) {
  impl_->call([text] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
    return 0;
  });
  return {};
}

Result<std::optional<std::string>> GtkShell::clipboard_text() {
  return impl_->call([]() -> Result<std::optional<std::string>> {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (text == nullptr) return std::optional<std::string>{};
    std::string out(text);
    g_free(text);
    return std::optional<std::string>(std::move(out));
  });
}

bool GtkShell::message_dialog(const std::string& title, const std::string& message) {
  return impl_->call([this, title, message] {
    GtkWindow* parent = nullptr;
    if (auto w = impl_->window_of(kMainWindowLabel)) parent = *w;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_OK;
  });
}

Result<std::optional<std::vector<std::string>>> GtkShell::file_dialog(
    const FileDialogRequest& request) {
  using Chosen = Result<std::optional<std::vector<std::string>>>;
  return impl_->call([this, request]() -> Chosen {
    GtkWindow* parent = nullptr;
    if (auto w = impl_->window_of(kMainWindowLabel)) parent = *w;
    using Kind = FileDialogRequest::Kind;
    const GtkFileChooserAction action = request.kind == Kind::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : request.kind == Kind::OpenDirectory
                                            ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = !request.title.empty()       ? request.title
                              : request.kind == Kind::Save ? std::string("Save")
                                                           : std::string("Open");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent, action, request.kind == Kind::Save ? "_Save" : "_Open", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.kind != Kind::Save && request.multiple);
    if (request.kind == Kind::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.default_path.empty()) {
      const fs::path path(request.default_path);
      std::error_code ec;
      if (fs::is_directory(path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
      } else if (request.kind == Kind::Save) {
        if (path.has_parent_path() && fs::is_directory(path.parent_path(), ec)) {
          gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        }
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
      }
    }
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    std::optional<std::vector<std::string>> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      std::vector<std::string> paths;
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = files; it != nullptr; it = it->next) {
        paths.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
      chosen = std::move(paths);
    }
    g_object_unref(dialog);
    return chosen;
  });
}

std::vector<std::string> GtkShell::process_args() const {
  return std::vector<std::string>(impl_->argv.begin() + 1, impl_->argv.end());
}

void GtkShell::exit(int code) {
  impl_->post([impl = impl_.get(), code] { impl->request_exit(code); });
}

void GtkShell::restart() {
  impl_->post([impl = impl_.get()] {
    impl->restart_requested = true;
    impl->request_exit(0);
  });
}

void GtkShell::call_page_function(std::string_view label, const std::string& body,
                                  std::function<void(Result<nlohmann::json>)> done) {
  WebKitWebView* view = nullptr;
  {
    std::lock_guard lk(impl_->mutex);
    if (auto* e = impl_->entry(label)) view = e->view;
  }
  if (view == nullptr) {
    done(fail(AppError::not_found(fmt::format("window {} not found", label))));
    return;
  }
  auto* callback = new std::function<void(Result<nlohmann::json>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<nlohmann::json>)>> cb(
            static_cast<std::function<void(Result<nlohmann::json>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          (*cb)(fail(AppError::io(take_gerror(error))));
          return;
        }
        json out;
        if (!jsc_value_is_undefined(value)) {
          char* text = jsc_value_to_json(value, 0);
          out = json::parse(text != nullptr ? text : "null", nullptr, false);
          g_free(text);
        }
        g_object_unref(value);
        (*cb)(std::move(out));
      },
      callback);
}

bool GtkShell::page_loaded(std::string_view label) {
  std::lock_guard lk(impl_->mutex);
  auto* e = impl_->entry(label);
  return e != nullptr && e->loaded;
}

std::optional<int> GtkShell::finished_code() const {
  return impl_->finished;
}

void GtkShell::request_close(std::string_view label) {
  if (auto w = impl_->window_of(label)) gtk_window_close(*w);
}

}  // namespace kestrune::gtk

// GTK, GLib and WebKit keep allocations for the life of the process (type
// registrations, caches, the display connection); the leak checker must not
// count them against us.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libsoup-3.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libpango\n"
         "leak:libharfbuzz.so\n"
         "leak:libcairo.so\n"
         "leak:libatk\n"
         "leak:libdbus-1.so\n"
         "leak:libX11.so\n"
         "leak:libepoxy.so\n";
}
#endif

namespace kestrune {

std::unique_ptr<WindowShell> make_window_shell(ShellPaths paths, std::vector<std::string> argv) {
  return std::make_unique<gtk::GtkShell>(std::move(paths), std::move(argv));
}

}  // namespace kestrune
