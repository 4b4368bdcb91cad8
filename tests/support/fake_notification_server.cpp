/*
 * Serves desktop notifications on a given bus from a thread with its own GLib main context. The
 * thread connects, exports the object, requests the bus name and reports through a promise, on
 * which the constructor waits. After that on_call() handles requests on the loop thread, while the
 * test reads copies of the records under the mutex and emits signals from its own thread over the
 * same connection. The destructor stops the loop and joins the thread before it closes the
 * connection.
 */
#include "support/fake_notification_server.h"

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kestrune::testing {

namespace {

// GDBus checks calls against this XML before on_call() sees them. The argument types of Notify
// must stay in step with the format string that unpacks them there.
constexpr const char* kNotificationServerIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

constexpr const char* kPath = "/org/freedesktop/Notifications";
// Doubles as the bus name requested at startup.
constexpr const char* kInterface = "org.freedesktop.Notifications";

}  // namespace

// The mutex guards the records and the id counter. The capabilities are set before the thread
// starts and then only read; the connection is set by the thread before it reports success.
// Neither needs the lock.
struct FakeNotificationServer::Impl {
  std::vector<std::string> capabilities;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<RecordedNotification> recorded;
  std::uint32_t next_id = 1;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const std::string_view name(method);
    if (name == "Notify") {
      RecordedNotification n;
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      GVariantIter* actions = nullptr;
      GVariantIter* hints = nullptr;
      // The strings are borrowed from params and are copied into the record below. The two
      // iterators are owned here and must be freed.
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &n.replaces_id, &icon, &summary, &body,
                    &actions, &hints, &n.expire_timeout);
      n.app_name = app;
      n.icon = icon;
      n.summary = summary;
      n.body = body;
      const gchar* action = nullptr;
      while (g_variant_iter_loop(actions, "&s", &action)) n.actions.emplace_back(action);
      g_variant_iter_free(actions);
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      // The loop call releases the previous value on each round, so the body must neither unref it
      // nor break out early.
      while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
        // TRUE adds type annotations where the text alone would be ambiguous: a byte of 1 becomes
        // "byte 0x01".
        gchar* text = g_variant_print(value, TRUE);
        n.hints[key] = text;
        g_free(text);
      }
      g_variant_iter_free(hints);
      {
        std::lock_guard lk(self->mutex);
        // Numbering and storing under one lock keeps the records in id order, starting at 1. A
        // call that names a replaces_id also gets a fresh id. The record is stored before the
        // reply, so a client that has its id can rely on notifications() showing it.
        n.id = self->next_id++;
        self->recorded.push_back(n);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
    } else if (name == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      for (const auto& c : self->capabilities) g_variant_builder_add(&caps, "s", c.c_str());
      // g_variant_new() consumes the builder. Its explicit type lets an empty capability list
      // still form a valid array.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
    } else {
      // Of the declared methods only CloseNotification gets here. It gets an empty reply; the
      // record stays and no signal follows.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void emit(const char* signal, GVariant* params) {
    // The null destination broadcasts to whoever subscribed. Emitting only queues the message, so
    // the flush below waits until it has been written out.
    g_dbus_connection_emit_signal(connection, nullptr, kPath, kInterface, signal, params, nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }
};

FakeNotificationServer::FakeNotificationServer(const std::string& bus_address,
                                               std::vector<std::string> capabilities)
    : impl_(std::make_unique<Impl>()) {
  impl_->capabilities = std::move(capabilities);
  std::promise<std::string> ready;
  auto started = ready.get_future();
  Impl* impl = impl_.get();
  // The promise is captured by reference, which works because the constructor blocks on its
  // future. The address is copied, since the thread goes on using it.
  impl->thread = std::thread([impl, bus_address, &ready] {
    // Must come before the object is registered: GDBus delivers calls to the context that is the
    // thread default at that moment, and this loop runs only its own.
    g_main_context_push_thread_default(impl->context);
    GError* error = nullptr;
    impl->connection = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (impl->connection == nullptr) {
      ready.set_value(error->message);
      g_error_free(error);
      g_main_context_pop_thread_default(impl->context);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationServerIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(impl->connection, kPath, node->interfaces[0], &vtable, impl,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // The name is requested after the object is registered, so a client that sees the name finds
    // the object behind it.
    GVariant* reply = g_dbus_connection_call_sync(
        impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kInterface, 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ready.set_value(error->message);
      g_error_free(error);
    } else {
      g_variant_unref(reply);
      // An empty string means success. Calls that arrive before the loop runs wait in its context.
      ready.set_value("");
      g_main_loop_run(impl->loop);
    }
    g_main_context_pop_thread_default(impl->context);
  });
  if (auto failure = started.get(); !failure.empty()) {
    // A joinable std::thread that is destroyed ends the process, so the finished thread is joined
    // before the throw.
    impl_->thread.join();
    throw std::runtime_error("fake notification server: " + failure);
  }
}

FakeNotificationServer::~FakeNotificationServer() {
  g_main_loop_quit(impl_->loop);
  // After the join no on_call() can be running, so the connection and the context can be released.
  impl_->thread.join();
  if (impl_->connection != nullptr) {
    g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
  }
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::vector<RecordedNotification> FakeNotificationServer::notifications() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->recorded;
}

void FakeNotificationServer::emit_action_invoked(std::uint32_t id, const std::string& action) {
  // The id is sent as given and not compared with the records, so a test can also signal an id
  // that was never issued.
  impl_->emit("ActionInvoked", g_variant_new("(us)", id, action.c_str()));
}

void FakeNotificationServer::emit_closed(std::uint32_t id, std::uint32_t reason) {
  impl_->emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

}  // namespace kestrune::testing
