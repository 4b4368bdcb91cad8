/*
 * Asks the desktop portal over D-Bus to keep the machine from suspending, and withdraws that
 * request later. An acquire sends Inhibit, then runs a private main context until the Response
 * signal or a timer ends the wait; the request path it yields is what a release needs to send
 * Close. Both share one lazily opened connection in Impl, whose mutex covers opening and replacing
 * it but not the calls made on it. The coroutines at the end move the blocking calls to the
 * runtime's pool.
 */
#include "services/power/keep_awake.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <random>

#include "app/glib_support.h"
#include "app/runtime.h"

namespace kestrune::services::power {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInhibitInterface = "org.freedesktop.portal.Inhibit";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr std::string_view kTokenPrefix = "kestrune_";

// Ten random characters after the prefix make a path collision between requests very unlikely, so
// an acquire hears only the Response to its own request.
std::string fresh_token() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string token(kTokenPrefix);
  for (int i = 0; i < 10; ++i) token.push_back(kAlphabet[pick(rng)]);
  return token;
}

// The Response signal, delivered to the waiting thread's own main context.
struct ResponseWait {
  bool arrived = false;
  // Any code but 0 counts as a refusal, so a grant takes a well-formed Response that carries 0.
  guint32 code = 2;
};

// Runs inside g_main_context_iteration on the acquiring thread, which is why the wait state needs
// no lock.
void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* wait = static_cast<ResponseWait*>(data);
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &wait->code, &results);
    if (results != nullptr) g_variant_unref(results);
  } else {
    wait->code = 2;
  }
  wait->arrived = true;
}

gboolean on_timeout(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

KeepAwakeError keep_awake_error(std::string_view stage, std::string_view detail) {
  return fmt::format("XDG inhibit portal {} failed: {}", stage, detail);
}

struct KeepAwakePortal::Impl {
  std::string address;
  std::chrono::milliseconds timeout;
  std::mutex mutex;
  GDBusConnection* connection = nullptr;  // guarded by mutex; kept once opened

  // Returns a borrowed pointer; the reference stays with Impl. A closed connection is dropped and
  // the field set to null before the new attempt, so a failed open leaves nothing stale for the
  // next call or the destructor.
  std::expected<GDBusConnection*, KeepAwakeError> connect() {
    std::lock_guard lk(mutex);
    if (connection != nullptr && !g_dbus_connection_is_closed(connection)) return connection;
    if (connection != nullptr) {
      g_object_unref(connection);
      connection = nullptr;
    }
    // A private connection: the process's shared bus object belongs to GTK.
    auto opened = open_bus_connection(
        address.empty() ? std::nullopt : std::optional<std::string_view>(address), "unknown error");
    if (!opened) return std::unexpected(keep_awake_error("connect", opened.error()));
    connection = *opened;
    return connection;
  }
};

KeepAwakePortal::KeepAwakePortal(std::string bus_address, std::chrono::milliseconds call_timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(bus_address);
  impl_->timeout = call_timeout;
}

KeepAwakePortal::~KeepAwakePortal() {
  if (impl_->connection != nullptr) {
    g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
  }
}

std::expected<KeepAwakeAssertion, KeepAwakeError> KeepAwakePortal::acquire_blocking() {
  auto connected = impl_->connect();
  if (!connected) return std::unexpected(connected.error());
  GDBusConnection* bus = *connected;
  // Own reference for the length of this call: another thread's connect() may drop the stored one
  // if the connection closes. finish gives it back.
  g_object_ref(bus);
  const int timeout_ms = static_cast<int>(impl_->timeout.count());

  // The request object's path: .../request/SENDER/TOKEN, SENDER being the
  // unique name without ":" and with "." as "_".
  std::string sender = g_dbus_connection_get_unique_name(bus) != nullptr
                           ? g_dbus_connection_get_unique_name(bus)
                           : "";
  // The unique name :1.42 becomes 1_42, so the path ends in request/1_42/ and the token.
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  const std::string token = fresh_token();
  const std::string request_path =
      fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);

  // Subscribe before calling, on a context of this thread, so the Response
  // cannot slip past.
  GMainContext* context = g_main_context_new();
  // GDBus delivers a signal to the context that was the thread default at the time of subscribing,
  // so the push has to come first.
  g_main_context_push_thread_default(context);
  ResponseWait wait;
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, kPortalName, kRequestInterface, "Response", request_path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);

  // Each return from here on goes through finish, because the subscription holds the address of
  // wait, a local. It unsubscribes first, while the context can still run callbacks.
  auto finish = [&](std::expected<KeepAwakeAssertion, KeepAwakeError> result) {
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    // Let the unsubscription's pending callbacks run on this context.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_object_unref(bus);
    return result;
  };

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  // handle_token lets the caller choose the last path element, which is what makes subscribing
  // before the call possible.
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "reason",
                        g_variant_new_string(std::string(kInhibitReason).c_str()));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, kInhibitInterface, "Inhibit",
      g_variant_new("(sua{sv})", "", static_cast<guint32>(kInhibitSuspendFlag), &options),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (reply == nullptr)
    return finish(std::unexpected(keep_awake_error("acquire", take_gerror(error))));
  // The & format points into reply, so the path is copied before the unref.
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  std::string returned_path = handle != nullptr ? handle : "";
  g_variant_unref(reply);
  if (returned_path != request_path) {
    // An older portal picks its own path; its Response comes on that one.
    return finish(std::unexpected(
        keep_awake_error("acquire", "the portal answered on an unexpected request path")));
  }

  bool timed_out = false;
  // The timer starts only after the Inhibit reply, which had a time-out of its own: with the
  // default of 10 s the two waits can add up to about 20 s.
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
  g_source_set_callback(timer, on_timeout, &timed_out, nullptr);
  // Attached to the same context as the signal, so either one wakes the blocking iteration below.
  g_source_attach(timer, context);
  while (!wait.arrived && !timed_out) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);

  // Tests arrived, not timed_out, so an answer dispatched in the same round as the timer still
  // counts.
  if (!wait.arrived) {
    // Withdraw the request so a late grant does not linger.
    g_dbus_connection_call(bus, kPortalName, request_path.c_str(), kRequestInterface, "Close",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr,
                           nullptr);
    return finish(
        std::unexpected(keep_awake_error("acquire", "the portal did not answer in time")));
  }
  if (wait.code != 0) {
    return finish(std::unexpected(keep_awake_error(
        "acquire", fmt::format("the portal refused the request (response {})", wait.code))));
  }
  return finish(KeepAwakeAssertion{request_path});
}

std::expected<void, KeepAwakeError> KeepAwakePortal::release_blocking(
    KeepAwakeAssertion assertion) {
  auto connected = impl_->connect();
  // A failed connect ends up nested: "XDG inhibit portal release failed: XDG inhibit portal
  // connect failed: ..." with the bus error last.
  if (!connected) return std::unexpected(keep_awake_error("release", connected.error()));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      *connected, kPortalName, assertion.request_path.c_str(), kRequestInterface, "Close", nullptr,
      nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(impl_->timeout.count()), nullptr, &error);
  if (reply == nullptr) return std::unexpected(keep_awake_error("release", take_gerror(error)));
  g_variant_unref(reply);
  return {};
}

std::shared_ptr<KeepAwakePortal> session_keep_awake_portal() {
  // Built on the first call and kept until the process ends; no bus is opened until the first
  // acquire or release.
  static const auto portal = std::make_shared<KeepAwakePortal>();
  return portal;
}

awaitable<std::expected<KeepAwakeAssertion, KeepAwakeError>> keep_awake_acquire(
    KeepAwakePortal& portal, Runtime& runtime) {
  auto* target = &portal;
  co_return co_await runtime.run_blocking([target] { return target->acquire_blocking(); });
}

awaitable<std::expected<void, KeepAwakeError>> keep_awake_release(KeepAwakePortal& portal,
                                                                  Runtime& runtime,
                                                                  KeepAwakeAssertion assertion) {
  // Only trivially destructible captures: g++ 12 destroys a callable handed
  // to run_blocking twice otherwise.
  auto* target = &portal;
  // assertion lives in the coroutine frame, which stays in place while run_blocking is awaited, so
  // the pointer holds until the job is done.
  auto* held = &assertion;
  co_return co_await runtime.run_blocking(
      [target, held] { return target->release_blocking(std::move(*held)); });
}

}  // namespace kestrune::services::power
