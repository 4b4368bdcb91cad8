/*
 * Talks to the desktop over one D-Bus connection, opened by the first call that needs it and
 * shared by later ones until the object goes. Revealing an item first asks the file manager on
 * that bus and otherwise launches the default application for the folder, so it can work without a
 * bus. The progress update has no such fallback and fails when no connection can be made.
 */
#include "shell/desktop_opener.h"

#include <gio/gio.h>

#include <algorithm>
#include <mutex>

#include "app/glib_support.h"

namespace kestrune {

namespace {

// A file manager that does not answer within this time is treated as absent.
constexpr int kShowItemsTimeoutMs = 5000;

}  // namespace

struct DesktopOpener::Impl {
  std::string address;
  std::mutex mutex;
  GDBusConnection* connection = nullptr;
  std::string connect_error;

  ~Impl() {
    if (connection != nullptr) g_object_unref(connection);
  }

  // The shared connection, opened on first use; null (with the reason) when there is no bus.
  GDBusConnection* bus() {
    // Held while connecting, so two first callers can't open two connections. A failed attempt
    // leaves the pointer null, and the next call tries again.
    std::lock_guard lk(mutex);
    if (connection != nullptr) return connection;
    GError* error = nullptr;
    if (address.empty()) {
      connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    } else {
      // A message bus expects the Hello exchange that the second flag requests; without it the bus
      // would not accept our calls.
      connection = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    }
    if (connection == nullptr) connect_error = take_gerror(error, "no session bus");
    return connection;
  }
};

DesktopOpener::DesktopOpener(std::string bus_address) : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(bus_address);
}

DesktopOpener::~DesktopOpener() = default;

Result<void> DesktopOpener::reveal_item(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  bool shown = false;
  if (GDBusConnection* bus = impl_->bus()) {
    const char* uris[] = {uri, nullptr};
    // A null reply, whether from a missing file manager, an error or the timeout, leads to the
    // folder fallback below. The call takes over the floating parameters, which hold their own
    // copy of the URI.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, nullptr);
    if (reply != nullptr) {
      shown = true;
      g_variant_unref(reply);
    }
  }
  g_free(uri);
  std::string failure;
  if (!shown) {
    // Only the folder is handed to an application: the item might be a
    // program or a desktop entry, which "opening" would run.
    GFile* parent = g_file_get_parent(file);
    // The root directory "/" ends here, having no parent to open.
    if (parent == nullptr) {
      failure = "the item has no parent folder";
    } else {
      char* parent_uri = g_file_get_uri(parent);
      GError* error = nullptr;
      shown = g_app_info_launch_default_for_uri(parent_uri, nullptr, &error) != FALSE;
      if (!shown) failure = take_gerror(error, "no application opens folders");
      g_free(parent_uri);
      g_object_unref(parent);
    }
  }
  g_object_unref(file);
  if (!shown) return fail(AppError::io(failure));
  return {};
}

Result<void> DesktopOpener::update_launcher_entry(std::string_view desktop_id,
                                                  const ProgressBarState& state) {
  GDBusConnection* bus = impl_->bus();
  if (bus == nullptr) return fail(AppError::io(impl_->connect_error));
  const bool visible = state.status != ProgressBarStatus::None && state.progress.has_value();
  // Progress is capped before dividing: 50 gives 0.5 and 250 gives 1.0. The optional is read only
  // when visible, so a missing value sends 0.0.
  const double fraction =
      visible ? static_cast<double>(std::min<std::uint64_t>(*state.progress, 100)) / 100.0 : 0.0;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(fraction));
  g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(visible));
  const std::string app_uri = "application://" + std::string(desktop_id);
  const std::string path(kLauncherEntryPath);
  const std::string interface(kLauncherEntryInterface);
  GError* error = nullptr;
  // The null destination broadcasts the signal to whoever listens. Building the tuple also
  // consumes the properties builder, so it needs no clearing.
  const bool sent = g_dbus_connection_emit_signal(
                        bus, nullptr, path.c_str(), interface.c_str(), "Update",
                        g_variant_new("(sa{sv})", app_uri.c_str(), &properties), &error) != FALSE;
  // Emitting queues the message; the connection's worker sends it.
  if (!sent) return fail(AppError::io(take_gerror(error, "signal not sent")));
  return {};
}

}  // namespace kestrune
