/*
 * Plays the desktop's file manager on a given D-Bus bus, so that a test can see which URIs a
 * program asked it to show. The constructor starts a thread that connects, registers the object,
 * requests the name and then runs a GLib main loop; it returns once that setup has succeeded and
 * throws if it failed. Incoming calls are recorded on that thread, while the test reads the record
 * and switches failure on or off from its own, with a mutex between them. The destructor ends the
 * loop and joins the thread.
 */
#include "support/fake_file_manager.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kestrune::testing {
namespace {

constexpr const char* kFileManagerIntrospection = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)";

}  // namespace

struct FakeFileManager::Impl {
  std::string address;
  // Guards `shown` and `fail`, which the test thread and the bus thread share; `ready_mutex` below
  // covers the start-up handshake.
  mutable std::mutex mutex;
  std::vector<std::vector<std::string>> shown;
  bool fail = false;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* info = nullptr;
  std::thread thread;
  std::mutex ready_mutex;
  std::condition_variable ready_cv;
  bool ready = false;
  std::string failure;

  // Runs on the bus thread. Each path answers the invocation once, since the return functions take
  // ownership of it.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (std::string_view(method) != "ShowItems") {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown");
      return;
    }
    GVariantIter* iter = nullptr;
    const gchar* startup = nullptr;
    // "as" allocates an iterator that must be freed below, while "&s" borrows strings from
    // `parameters`, so the URIs are copied into std::string.
    g_variant_get(parameters, "(as&s)", &iter, &startup);
    std::vector<std::string> uris;
    const gchar* uri = nullptr;
    while (g_variant_iter_loop(iter, "&s", &uri)) uris.emplace_back(uri);
    g_variant_iter_free(iter);
    bool fail = false;
    {
      // The call is recorded before the reply goes out, so a caller that has its answer will find
      // it in shown(). Refused calls are recorded too.
      std::lock_guard lk(self->mutex);
      self->shown.push_back(std::move(uris));
      fail = self->fail;
    }
    if (fail) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "the file manager refused");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void run() {
    // GDBus delivers method calls to the context that is the thread's default at registration, so
    // this must come before the object is registered; otherwise the loop below would not dispatch
    // them.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection != nullptr) {
      info = g_dbus_node_info_new_for_xml(kFileManagerIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                        info->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (owned != nullptr) g_variant_unref(owned);
    }
    {
      // An error from either the connection or the name request ends up in `failure`, and is
      // stored before `ready` lets the constructor look at it.
      std::lock_guard lk(ready_mutex);
      if (error != nullptr) {
        failure = error->message;
        g_error_free(error);
      }
      ready = true;
    }
    const bool failed = !failure.empty();
    ready_cv.notify_all();
    // A failed start ends the thread at once (a quit before the loop runs
    // would be lost): the constructor joins it and throws.
    if (!failed) g_main_loop_run(loop);
    // Reached after the loop quits or after a failed start, where the connection may be null or
    // already open.
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (info != nullptr) g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(context);
  }
};

FakeFileManager::FakeFileManager(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
  impl_->address = bus_address;
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  std::unique_lock lk(impl_->ready_mutex);
  // The predicate covers a thread that finishes its setup before this wait begins, when the
  // notification has already passed.
  impl_->ready_cv.wait(lk, [this] { return impl_->ready; });
  // The destructor does not run when a constructor throws, so the thread is joined and the GLib
  // objects are released here.
  if (!impl_->failure.empty()) {
    lk.unlock();
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
    throw std::runtime_error("fake file manager: " + impl_->failure);
  }
}

FakeFileManager::~FakeFileManager() {
  g_main_loop_quit(impl_->loop);
  // The loop and context are released after the join because run() uses both until it returns.
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

// Returns a copy made under the lock, one inner list per ShowItems call in order of arrival.
std::vector<std::vector<std::string>> FakeFileManager::shown() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->shown;
}

// Applies to calls handled from now on, until it is set back.
void FakeFileManager::fail_calls(bool fail) {
  std::lock_guard lk(impl_->mutex);
  impl_->fail = fail;
}

}  // namespace kestrune::testing
