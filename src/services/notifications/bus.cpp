/*
 * Sends desktop notifications over one shared D-Bus connection and passes the server's click and
 * close signals to the owner's callbacks. notify and body_markup first ask connection() for an
 * open connection, which is made and subscribed on the loop thread, then do their blocking call on
 * the caller's thread. Each handle returned shares ownership of the connection, so replacing or
 * dropping it here does not close it under a notification that still holds it.
 */
#include "services/notifications/bus.h"

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/glib_support.h"

namespace kestrune::notifications {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A server that does not answer within this time counts as failed.
constexpr int kCallTimeoutMs = 10'000;

class GdbusNotificationBus final : public NotificationBus {
 public:
  GdbusNotificationBus(NotificationBusEvents events, std::optional<std::string> address)
      : events_(std::move(events)), address_(std::move(address)) {}

  ~GdbusNotificationBus() override {
    // Closing and unsubscribing happen on the loop thread, which owns the subscriptions.
    run_on_loop([this] { drop_connection_locked(); });
    // The loop stops only after the subscriptions are gone: they carry a plain pointer to this
    // object, and unsubscribing needs the loop thread still running.
    loop_.stop();
  }

  GdbusNotificationBus(const GdbusNotificationBus&) = delete;
  GdbusNotificationBus& operator=(const GdbusNotificationBus&) = delete;

  std::expected<NotificationHandle, std::string> notify(const std::string& title,
                                                        const std::string& body) override {
    auto conn = connection();
    if (!conn) return std::unexpected(conn.error());
    // The shared pointer hides the GIO type behind const void, hence the casts. The local copy in
    // conn keeps the connection alive during the call even if another thread replaces connection_.
    GDBusConnection* c = static_cast<GDBusConnection*>(const_cast<void*>(conn->get()));

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions are a flat list of key and label in turn, so these two strings make one action.
    g_variant_builder_add(&actions, "s", kDefaultAction.data());
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(kNotifyDesktopEntry.data()));
    // Urgency must be sent as a byte; 1 is normal, between 0 for low and 2 for critical.
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    // D-Bus strings must be UTF-8; file names need not be.
    const std::string summary = glib_valid_utf8(title);
    const std::string text = glib_valid_utf8(body);
    // The 0 asks for a new notification instead of replacing one, and -1 leaves the expiry to the
    // server. The new variant takes in both builders and is itself floating, so the call consumes
    // it and nothing here frees it.
    GVariant* args = g_variant_new("(susssasa{sv}i)", kNotifyAppName.data(), 0u, kNotifyIcon.data(),
                                   summary.c_str(), text.c_str(), &actions, &hints, -1);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        c, kBusName, kObjectPath, kInterface, "Notify", args, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) return std::unexpected(take_gerror(error, kUnknownDbusError));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return NotificationHandle{id, *conn};
  }

  // Returns true when no connection can be had, so the caller escapes the body.
  bool body_markup() override {
    auto conn = connection();
    if (!conn) return true;
    {
      // The lock covers only the cached answer; it is released before the blocking call, which may
      // last up to kCallTimeoutMs.
      std::lock_guard lk(mutex_);
      if (markup_) return *markup_;
    }
    GError* error = nullptr;
    GDBusConnection* c = static_cast<GDBusConnection*>(const_cast<void*>(conn->get()));
    GVariant* reply = g_dbus_connection_call_sync(
        c, kBusName, kObjectPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      // Unknown: escaping is the safe side, and the question is asked again later.
      g_error_free(error);
      return true;
    }
    bool markup = false;
    GVariantIter* iter = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &cap)) {
      if (std::string_view(cap) == "body-markup") markup = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    std::lock_guard lk(mutex_);
    // Another thread may have reconnected during the call, and then the answer belongs to the old
    // connection and is not cached. Since conn still holds c, a new connection cannot have the
    // same address.
    if (raw_ == c) markup_ = markup;
    return markup;
  }

 private:
  template <class F>
  void run_on_loop(F fn) {
    loop_.run(std::move(fn));
  }

  // The shared connection, opened (and subscribed) on the loop thread when
  // there is none or the bus closed it.
  std::expected<std::shared_ptr<const void>, std::string> connection() {
    // Held for the whole opening, so of two callers that find no connection, the second waits and
    // then picks up the first one's. It is taken before mutex_, which must be free again before
    // the loop thread runs the lambda that locks it.
    std::lock_guard open_lk(open_mutex_);
    {
      std::lock_guard lk(mutex_);
      if (connection_ && !g_dbus_connection_is_closed(raw_)) return connection_;
    }
    std::expected<std::shared_ptr<const void>, std::string> result =
        std::unexpected(std::string("not connected"));
    // The lambda writes to a local through a reference, so this relies on run_on_loop returning
    // only once it has finished.
    run_on_loop([this, &result] {
      std::lock_guard lk(mutex_);
      // The old connection goes first, so a failed opening leaves none behind and the next call
      // tries again.
      drop_connection_locked();
      auto opened = open_bus_connection(address_);
      if (!opened) {
        result = std::unexpected(std::move(opened.error()));
        return;
      }
      GDBusConnection* c = *opened;
      // Both subscriptions exist before any caller gets the connection, so the first
      // notification's signals already have a receiver.
      action_sub_ = g_dbus_connection_signal_subscribe(
          c, kBusName, kInterface, "ActionInvoked", kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          &GdbusNotificationBus::on_signal, this, nullptr);
      closed_sub_ = g_dbus_connection_signal_subscribe(
          c, kBusName, kInterface, "NotificationClosed", kObjectPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &GdbusNotificationBus::on_signal, this, nullptr);
      raw_ = c;
      // Handles in the registry keep the connection open; the last one closes it.
      connection_ = std::shared_ptr<const void>(c, [](const void* p) {
        auto* conn = static_cast<GDBusConnection*>(const_cast<void*>(p));
        // The deleter uses nothing of the bus object, since a handle may outlive it and trigger
        // the close later.
        g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
      });
      // The new connection may reach a different server, so its capabilities are asked for again.
      markup_.reset();
      result = connection_;
    });
    return result;
  }

  // Loop thread, mutex_ held.
  void drop_connection_locked() {
    // Unsubscribing comes before the reset below, which may release the last reference and leave
    // raw_ dangling.
    if (raw_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(raw_, action_sub_);
      g_dbus_connection_signal_unsubscribe(raw_, closed_sub_);
    }
    raw_ = nullptr;
    connection_.reset();
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* signal, GVariant* params, gpointer self_ptr) {
    auto* self = static_cast<GdbusNotificationBus*>(self_ptr);
    const std::string_view name(signal);
    // The type is checked before unpacking because g_variant_get needs a matching format; a signal
    // with other arguments is ignored.
    if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* action = nullptr;
      // The "&s" format borrows the text from params; the callback receives its own std::string
      // built from it.
      g_variant_get(params, "(u&s)", &id, &action);
      if (self->events_.action_invoked) self->events_.action_invoked(id, action);
    } else if (name == "NotificationClosed" &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
      if (self->events_.closed) self->events_.closed(id, reason);
    }
  }

  NotificationBusEvents events_;
  std::optional<std::string> address_;
  GlibLoopThread loop_{"notify-bus"};
  std::mutex open_mutex_;  // one opener at a time
  std::mutex mutex_;       // guards the members below
  // Borrowed from connection_, and set and cleared together with it.
  GDBusConnection* raw_ = nullptr;
  std::shared_ptr<const void> connection_;
  guint action_sub_ = 0;
  guint closed_sub_ = 0;
  // Empty until the server has answered on the current connection.
  std::optional<bool> markup_;
};

}  // namespace

std::unique_ptr<NotificationBus> make_gdbus_notification_bus(NotificationBusEvents events,
                                                             std::optional<std::string> address) {
  return std::make_unique<GdbusNotificationBus>(std::move(events), std::move(address));
}

}  // namespace kestrune::notifications
