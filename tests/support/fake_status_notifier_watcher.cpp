/*
 * Plays both desktop sides of a tray icon on a private bus: the watcher, with which items
 * register, and the host, which reads an item and clicks its menu. Each side has its own
 * connection, so the watcher can leave and return while the host stays. One loop thread handles
 * registrations and signals, and on_loop() carries setup and teardown to it. The query methods
 * block the calling thread and talk to the item that registered last, so one must be registered
 * first; wait_for_item() waits for that.
 */
#include "support/fake_status_notifier_watcher.h"

#include <gio/gio.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kestrune::testing {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
// Limits each blocking call, so an item that doesn't answer makes call() throw after five seconds
// and doesn't hang the test.
constexpr int kCallTimeoutMs = 5000;

constexpr const char* kWatcherIntrospection = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// The caller owns the returned connection. Failure throws, and when this runs inside on_loop() the
// exception reaches the thread waiting there.
GDBusConnection* connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error("fake watcher: " + text);
  }
  // With exit-on-close set, GLib would end the whole test process when the bus drops the
  // connection.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

}  // namespace

// The mutex guards the items and signal counts, which the loop thread writes and tests read. The
// options are set before the thread starts and only read afterwards. A null watcher pointer means
// that no watcher is on the bus.
struct FakeStatusNotifierWatcher::Impl {
  PrivateBus bus;
  Options options;
  mutable std::mutex mutex;
  std::condition_variable registered_cv;
  std::vector<std::string> items;
  std::map<std::string, int> signals;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  GDBusConnection* watcher = nullptr;  // loop thread
  GDBusConnection* host = nullptr;     // calls from the test thread, signals on the loop
  GDBusNodeInfo* info = nullptr;

  template <class F>
  void on_loop(F fn) {
    // Runs fn on the loop thread and returns when it has finished. The task can live on this stack
    // because done.get() waits for it, and that call also rethrows whatever fn threw. The loop
    // must be running, or the wait never ends.
    std::packaged_task<void()> task(std::move(fn));
    auto done = task.get_future();
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
          (*static_cast<std::packaged_task<void()>*>(data))();
          // The source must run once only: the task disappears with the caller's stack frame as
          // soon as the wait is over.
          return G_SOURCE_REMOVE;
        },
        &task);
    done.get();
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // An item may name itself by path; the host then talks to the sender.
      std::string name = service[0] == '/' ? sender : service;
      {
        std::lock_guard lk(self->mutex);
        // Duplicates are kept. An item that registers again after the watcher returns adds a
        // second entry, which wait_for_item(2) can wait for.
        self->items.push_back(name);
      }
      self->registered_cv.notify_all();
    }
    // RegisterStatusNotifierHost has no other effect than this empty reply. For an item, the entry
    // is stored before the reply goes out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view name(property);
    if (name == "IsStatusNotifierHostRegistered") {
      return g_variant_new_boolean(self->options.host_registered);
    }
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // The remaining declared property is the item list, the only one that needs the lock.
    std::lock_guard lk(self->mutex);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (auto& i : self->items) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* signal, GVariant*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard lk(self->mutex);
    // Counted by signal name alone, whoever sent it: two LayoutUpdated signals from different
    // senders give 2.
    ++self->signals[signal];
  }

  // Loop thread.
  void serve_watcher() {
    // Each start opens a new connection and so gets a new unique bus name; items see a change of
    // owner, as when a real watcher restarts. It has to run on the loop thread, whose default
    // context then receives the calls. The list of items is not cleared.
    watcher = connect(bus.address());
    static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
    g_dbus_connection_register_object(watcher, kWatcherPath, info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // Requested after the object is registered, so an item that reacts to the name appearing can
    // register at once.
    GVariant* owned = g_dbus_connection_call_sync(
        watcher, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kWatcherName, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
  }

  void drop_watcher() {
    if (watcher == nullptr) return;
    // Closing the connection makes the bus release the watcher name. The pointer is then cleared,
    // so leaving twice, or destroying the fake after leave(), does nothing more.
    g_dbus_connection_close_sync(watcher, nullptr, nullptr);
    g_object_unref(watcher);
    watcher = nullptr;
  }

  std::string item_name() {
    std::lock_guard lk(mutex);
    if (items.empty()) throw std::runtime_error("fake watcher: no item registered");
    // The latest registration wins, so after an item registers again the host talks to its newest
    // name.
    return items.back();
  }

  GVariant* call(const std::string& path, const char* interface, const char* method,
                 GVariant* params, const GVariantType* reply) {
    GError* error = nullptr;
    // Blocks the calling thread without needing its main loop. A null reply type accepts whatever
    // comes back, while a mismatch with a given type counts as an error and throws. The caller
    // must unref the result.
    GVariant* out = g_dbus_connection_call_sync(host, item_name().c_str(), path.c_str(), interface,
                                                method, params, reply, G_DBUS_CALL_FLAGS_NONE,
                                                kCallTimeoutMs, nullptr, &error);
    if (out == nullptr) {
      std::string text = error->message;
      g_error_free(error);
      throw std::runtime_error(std::string("fake host: ") + method + ": " + text);
    }
    return out;
  }

  GVariant* property(const std::string& path, const char* interface, const std::string& name) {
    // Asks over the bus each time and caches nothing, so a test sees the item's present value.
    GVariant* reply = call(path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, name.c_str()), G_VARIANT_TYPE("(v)"));
    GVariant* value = nullptr;
    // Unboxes the value with a reference of its own, so the reply can be released first. The
    // caller unrefs the value.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
};

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher() : FakeStatusNotifierWatcher(Options{}) {}

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->info = g_dbus_node_info_new_for_xml(kWatcherIntrospection, nullptr);
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  std::promise<void> started;
  auto ready = started.get_future();
  impl_->thread = std::thread([impl = impl_.get(), &started] {
    // GDBus picks the context for handlers from the thread default, so this precedes the
    // connections made through on_loop().
    g_main_context_push_thread_default(impl->context);
    // Signalled just before the loop runs. Work queued in between waits in the context until the
    // loop picks it up.
    started.set_value();
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
  ready.get();
  impl_->on_loop([impl = impl_.get()] {
    // Without this option the bus starts with no watcher, but the host connection is opened either
    // way.
    if (impl->options.serve_watcher) impl->serve_watcher();
    impl->host = connect(impl->bus.address());
    for (const char* signal : {"NewTitle", "NewToolTip", "LayoutUpdated"}) {
      // Sender, interface and path are left open: the item may not exist yet, and the title and
      // layout signals belong to different interfaces.
      g_dbus_connection_signal_subscribe(impl->host, nullptr, nullptr, signal, nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, impl, nullptr);
    }
  });
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
  // The connections are closed first because on_loop() needs a running loop. Only then is the loop
  // stopped and the thread joined, and last the objects they used are released.
  impl_->on_loop([impl = impl_.get()] {
    impl->drop_watcher();
    if (impl->host != nullptr) {
      g_dbus_connection_close_sync(impl->host, nullptr, nullptr);
      g_object_unref(impl->host);
    }
  });
  g_main_loop_quit(impl_->loop);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
  g_dbus_node_info_unref(impl_->info);
}

const std::string& FakeStatusNotifierWatcher::bus_address() const {
  return impl_->bus.address();
}

std::vector<std::string> FakeStatusNotifierWatcher::registered_items() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->items;
}

bool FakeStatusNotifierWatcher::wait_for_item(std::size_t count,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mutex);
  // Counts registrations since the start, not since this call, so it returns true at once when
  // enough are already there. On timeout it returns whether the count has been reached.
  return impl_->registered_cv.wait_for(lk, timeout,
                                       [this, count] { return impl_->items.size() >= count; });
}

void FakeStatusNotifierWatcher::leave() {
  // Only the watcher goes. The host connection, the recorded items and the signal counts stay.
  impl_->on_loop([impl = impl_.get()] { impl->drop_watcher(); });
}

void FakeStatusNotifierWatcher::come_back() {
  // Call this only while no watcher is up, since serve_watcher() stores the new connection over
  // the old pointer. It can also bring up the first watcher when the options started without one.
  impl_->on_loop([impl = impl_.get()] { impl->serve_watcher(); });
}

std::string FakeStatusNotifierWatcher::string_property(const std::string& name) {
  GVariant* value = impl_->property(kItemPath, "org.kde.StatusNotifierItem", name);
  // The text belongs to the variant, so it is copied before the unref.
  std::string out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return out;
}

std::vector<FakeStatusNotifierWatcher::Pixmap> FakeStatusNotifierWatcher::icon_pixmap() {
  GVariant* value = impl_->property(kItemPath, "org.kde.StatusNotifierItem", "IconPixmap");
  std::vector<Pixmap> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  // Unlike the loop variant of this call, each round hands over a reference to the bytes, which
  // the body must release.
  while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
    gsize n = 0;
    // Borrows the array's memory and sets n to its length, so the bytes are copied below before
    // the unref. They are passed on as sent, with no change of byte order, and n is not compared
    // with the width and height.
    const auto* data = static_cast<const std::uint8_t*>(
        g_variant_get_fixed_array(bytes, &n, sizeof(std::uint8_t)));
    out.push_back({w, h, std::vector<std::uint8_t>(data, data + n)});
    g_variant_unref(bytes);
  }
  g_variant_unref(value);
  return out;
}

std::string FakeStatusNotifierWatcher::tool_tip_title() {
  GVariant* value = impl_->property(kItemPath, "org.kde.StatusNotifierItem", "ToolTip");
  const gchar* title = nullptr;
  GVariant* icons = nullptr;
  // The tuple holds icon name, pixmaps, title and text. Null skips the fields not wanted; the
  // pixmaps come as a new reference and must be released, while the title is borrowed from the
  // value.
  g_variant_get(value, "(&s@a(iiay)&s&s)", nullptr, &icons, &title, nullptr);
  std::string out = title;
  g_variant_unref(icons);
  g_variant_unref(value);
  return out;
}

std::string FakeStatusNotifierWatcher::menu_object_path() {
  GVariant* value = impl_->property(kItemPath, "org.kde.StatusNotifierItem", "Menu");
  // This getter accepts object paths as well as plain strings, so it works for either type.
  std::string out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return out;
}

FakeStatusNotifierWatcher::Menu FakeStatusNotifierWatcher::menu() {
  const std::string path = menu_object_path();
  // Parent 0 is the root, depth -1 asks for all levels, and the empty list asks for all
  // properties.
  GVariant* reply = impl_->call(path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                G_VARIANT_TYPE("(u(ia{sv}av))"));
  Menu menu;
  GVariant* root_props = nullptr;
  GVariant* children = nullptr;
  gint32 root_id = 0;
  // The root id is read only to get past it. The properties and children come as new references,
  // released at the end.
  g_variant_get(reply, "(u(i@a{sv}@av))", &menu.revision, &root_id, &root_props, &children);
  const gchar* display = nullptr;
  if (g_variant_lookup(root_props, "children-display", "&s", &display)) {
    menu.root_children_display = display;
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  // Each child arrives boxed in a variant; this format unboxes it and hands over a reference.
  while (g_variant_iter_next(&iter, "v", &child)) {
    MenuEntry e;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    // Only the top level is turned into entries. The grandchildren are unpacked because the format
    // requires it, then released.
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, &grandchildren);
    const gchar* text = nullptr;
    // The menu protocol lets an item omit properties at their default, so a missing key leaves the
    // default of MenuEntry in place.
    if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    // The lookup writes a gboolean, which is as wide as an int, so it can't write straight into a
    // bool.
    gboolean flag = FALSE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) e.enabled = flag;
    if (g_variant_lookup(props, "visible", "b", &flag)) e.visible = flag;
    menu.items.push_back(e);
    g_variant_unref(props);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
  }
  g_variant_unref(root_props);
  g_variant_unref(children);
  g_variant_unref(reply);
  return menu;
}

void FakeStatusNotifierWatcher::activate() {
  // Waits for the item's reply, so its handler has answered by the time this returns. The two
  // numbers are the screen position of the click.
  GVariant* reply = impl_->call(kItemPath, "org.kde.StatusNotifierItem", "Activate",
                                g_variant_new("(ii)", 10, 10), nullptr);
  g_variant_unref(reply);
}

void FakeStatusNotifierWatcher::click(std::int32_t id) {
  // Makes two round trips: one to read the menu path, one to send the event. The id is one that
  // menu() reported; the event data and the timestamp are plain zeros.
  GVariant* reply = impl_->call(
      menu_object_path(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(is@vu)", id, "clicked", g_variant_new_variant(g_variant_new_int32(0)), 0u),
      nullptr);
  g_variant_unref(reply);
}

int FakeStatusNotifierWatcher::signal_count(const std::string& signal) const {
  std::lock_guard lk(impl_->mutex);
  // Uses find() because a const method can't insert, and a signal not seen so far counts as 0.
  // Only the names subscribed in the constructor can ever be counted.
  auto it = impl_->signals.find(signal);
  return it == impl_->signals.end() ? 0 : it->second;
}

}  // namespace kestrune::testing
