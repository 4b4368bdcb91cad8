/*
 * Runs a private bus and, if asked, a portal service on a loop thread of its own. An Inhibit call
 * makes on_portal_call() export a request object, record the call, reply with the object's path
 * and, unless the mode is Silent, send a Response signal. A later Close on that path reaches
 * on_request_call(), which records it and withdraws the object. Test threads set the mode and read
 * copies under one mutex; a second mutex and condition variable serve only the startup handshake
 * with the constructor.
 */
#include "support/fake_portal.h"

#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace kestrune::testing {
namespace {

constexpr const char* kPortalIntrospection = R"(
<node>
  <interface name="org.freedesktop.portal.Inhibit">
    <method name="Inhibit">
      <arg type="s" name="window" direction="in"/>
      <arg type="u" name="flags" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
</node>)";

// Exported once per Inhibit call, each at its own path. Declaring Response here sends nothing;
// on_portal_call() emits it by hand.
constexpr const char* kRequestIntrospection = R"(
<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response">
      <arg type="u" name="response"/>
      <arg type="a{sv}" name="results"/>
    </signal>
  </interface>
</node>)";

}  // namespace

// The bus is the first member, so it is destroyed last. The first mutex guards the mode, calls,
// closed paths, requests and grants; ready_mutex guards ready and failure. The loop pointer stays
// null when nothing is served, and the destructor relies on that.
struct FakePortal::Impl {
  PrivateBus bus;
  bool serve = true;
  mutable std::mutex mutex;
  Mode mode = Mode::Grant;
  std::vector<InhibitCall> calls;
  std::vector<std::string> closed;
  std::map<std::string, guint> requests;  // path -> registration id
  std::set<std::string> granted;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* portal_info = nullptr;
  GDBusNodeInfo* request_info = nullptr;
  std::thread thread;
  std::mutex ready_mutex;
  std::condition_variable ready_cv;
  bool ready = false;
  std::string failure;

  static void on_request_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                              const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                              gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (std::string_view(method) == "Close") {
      guint id = 0;
      {
        std::lock_guard lk(self->mutex);
        self->closed.emplace_back(path);
        // Does nothing for a refused or unanswered request, which was never in the set.
        self->granted.erase(path);
        if (auto it = self->requests.find(path); it != self->requests.end()) {
          id = it->second;
          self->requests.erase(it);
        }
      }
      // Done after the lock is released, with the id already taken out of the map. Zero is not a
      // valid registration id, so it stands for nothing to withdraw.
      if (id != 0) g_dbus_connection_unregister_object(self->connection, id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown");
  }

  static void on_portal_call(GDBusConnection* connection, const gchar* sender, const gchar*,
                             const gchar*, const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (std::string_view(method) != "Inhibit") {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown");
      return;
    }
    const gchar* window = nullptr;
    guint32 flags = 0;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&su@a{sv})", &window, &flags, &options);
    // Defaults for options the client leaves out: a failed lookup leaves these pointers alone. A
    // successful one points into the options variant, which is why that is released only after the
    // path and the record have been made.
    const gchar* token = "t";
    const gchar* reason = "";
    g_variant_lookup(options, "handle_token", "&s", &token);
    g_variant_lookup(options, "reason", "&s", &reason);
    // Follows the portal convention for request paths, which lets a client work out the path and
    // subscribe before it calls. Sender ":1.42" loses its colon and becomes "1_42"; with token
    // "abc" the path ends in "request/1_42/abc".
    std::string name = sender + 1;
    for (char& c : name) {
      if (c == '.') c = '_';
    }
    const std::string path = "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
    static const GDBusInterfaceVTable vtable{on_request_call, nullptr, nullptr, {}};
    // Exported before the reply, so the path is live when the client learns it. Close calls arrive
    // on this same loop thread and so wait until this handler returns.
    const guint id = g_dbus_connection_register_object(connection, path.c_str(),
                                                       self->request_info->interfaces[0], &vtable,
                                                       self, nullptr, nullptr);
    Mode mode;
    {
      std::lock_guard lk(self->mutex);
      self->calls.push_back({window, flags, reason, path});
      self->requests[path] = id;
      // Read once under the lock, so a concurrent set_mode() can't make the grant recorded here
      // differ from the Response sent below.
      mode = self->mode;
      if (mode == Mode::Grant) self->granted.insert(path);
    }
    g_variant_unref(options);
    // The reply goes out before the signal, so the client has the handle first. The call was
    // recorded earlier still, so it is visible to a test once its client returns.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    // The request stays exported and can be closed, but it gets no Response and doesn't count in
    // held().
    if (mode == Mode::Silent) return;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    // Addressed to the caller alone. Response code 0 means granted and 1 refused; the empty
    // builder becomes an empty results dictionary.
    g_dbus_connection_emit_signal(
        connection, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
        g_variant_new("(ua{sv})", mode == Mode::Grant ? 0u : 1u, &results), nullptr);
  }

  void run() {
    // Makes this context the one on which GDBus runs the handlers registered below; the loop
    // serves no other.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // If connecting fails, both info pointers stay null, which the cleanup at the end checks for.
    if (connection != nullptr) {
      portal_info = g_dbus_node_info_new_for_xml(kPortalIntrospection, nullptr);
      request_info = g_dbus_node_info_new_for_xml(kRequestIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable{on_portal_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop",
                                        portal_info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      // Comes after the object is registered, so the name never appears without the portal behind
      // it.
      GVariant* owned = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (owned != nullptr) g_variant_unref(owned);
    }
    {
      // The failure text and the flag change under one lock, so the waiting constructor sees them
      // together. The error may come from connecting or from the name request.
      std::lock_guard lk(ready_mutex);
      if (error != nullptr) {
        failure = error->message;
        g_error_free(error);
      }
      ready = true;
    }
    const bool failed = !failure.empty();
    ready_cv.notify_all();
    // A failed start ends the thread at once: the constructor joins it and throws.
    if (!failed) g_main_loop_run(loop);
    if (connection != nullptr) {
      // Reached after the loop ends or after a failed start, so no handler is running on this
      // connection any more.
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (portal_info != nullptr) g_dbus_node_info_unref(portal_info);
    if (request_info != nullptr) g_dbus_node_info_unref(request_info);
    g_main_context_pop_thread_default(context);
  }
};

FakePortal::FakePortal(bool serve) : impl_(std::make_unique<Impl>()) {
  impl_->serve = serve;
  // Leaves only the bus running, with no thread, context or loop.
  if (!serve) return;
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  std::unique_lock lk(impl_->ready_mutex);
  // The predicate covers a thread that is ready before the wait begins as well as spurious
  // wakeups.
  impl_->ready_cv.wait(lk, [this] { return impl_->ready; });
  if (impl_->failure.empty()) return;
  // The loop thread must end before the throw destroys what it runs on.
  lk.unlock();
  const std::string failure = impl_->failure;
  // The destructor doesn't run when a constructor throws, so the thread, loop and context are
  // cleaned up here.
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
  impl_->loop = nullptr;
  throw std::runtime_error("fake portal: " + failure);
}

FakePortal::~FakePortal() {
  if (impl_->loop != nullptr) {
    // The join lets run() close its connection while the bus is still up; the bus goes later, with
    // impl_.
    g_main_loop_quit(impl_->loop);
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
  }
}

const std::string& FakePortal::bus_address() const {
  return impl_->bus.address();
}

void FakePortal::set_mode(Mode mode) {
  std::lock_guard lk(impl_->mutex);
  // Affects Inhibit calls handled from now on; requests already answered keep their outcome.
  impl_->mode = mode;
}

std::vector<FakePortal::InhibitCall> FakePortal::inhibit_calls() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->calls;
}

std::vector<std::string> FakePortal::closed() const {
  std::lock_guard lk(impl_->mutex);
  // Closes of refused and unanswered requests are listed too, not just those of granted ones.
  return impl_->closed;
}

std::size_t FakePortal::held() const {
  std::lock_guard lk(impl_->mutex);
  return impl_->granted.size();
}

}  // namespace kestrune::testing
