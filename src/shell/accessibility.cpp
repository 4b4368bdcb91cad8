/*
 * Asks over D-Bus whether an assistive technology is switched on. assistive_technology_running
 * opens a connection, checks that the accessibility bus name has an owner, and only then reads the
 * status flags. Without a connection or an owner the answer is false; a failed or unreadable reply
 * after connecting counts as true.
 */
#include "shell/accessibility.h"

#include <chrono>
#include <string>

#include "app/glib_support.h"

namespace kestrune {

namespace {

// The bus daemon answers at once; a status that takes longer is taken as "running".
constexpr std::chrono::milliseconds kStatusTimeout{1000};

// The reply of one call to `destination` without starting it, or null.
GVariant* call_no_start(GDBusConnection* bus, std::string_view destination, const char* path,
                        const char* interface, const char* method, GVariant* args,
                        const GVariantType* reply_type) {
  // NO_AUTO_START keeps the question from launching the service it asks about. A reply of another
  // type than reply_type is an error and gives null, so the callers unpack without checking the
  // type. They must unref the reply.
  return g_dbus_connection_call_sync(bus, std::string(destination).c_str(), path, interface, method,
                                     args, reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                     static_cast<gint>(kStatusTimeout.count()), nullptr, nullptr);
}

std::optional<bool> name_has_owner(GDBusConnection* bus, std::string_view name) {
  GVariant* reply = call_no_start(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", std::string(name).c_str()), G_VARIANT_TYPE("(b)"));
  if (reply == nullptr) return std::nullopt;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// Either status flag of the running accessibility bus, or nothing when they cannot be read.
std::optional<bool> status_enabled(GDBusConnection* bus) {
  GVariant* reply =
      call_no_start(bus, kAccessibilityBusName, std::string(kAccessibilityBusPath).c_str(),
                    "org.freedesktop.DBus.Properties", "GetAll",
                    g_variant_new("(s)", std::string(kAccessibilityStatusInterface).c_str()),
                    G_VARIANT_TYPE("(a{sv})"));
  if (reply == nullptr) return std::nullopt;
  // This is a new reference, so it needs its own unref beside that of the reply.
  GVariant* properties = g_variant_get_child_value(reply, 0);
  bool found = false;
  bool enabled = false;
  for (const char* name : {"IsEnabled", "ScreenReaderEnabled"}) {
    gboolean value = FALSE;
    // Fails when the property is missing or not a boolean; one readable flag is enough for an
    // answer.
    if (g_variant_lookup(properties, name, "b", &value)) {
      found = true;
      enabled = enabled || value != FALSE;
    }
  }
  g_variant_unref(properties);
  g_variant_unref(reply);
  if (!found) return std::nullopt;
  return enabled;
}

}  // namespace

bool assistive_technology_running(std::optional<std::string_view> address) {
  auto bus = open_bus_connection(address);
  if (!bus) return false;
  bool running = true;
  // An empty result means the question failed; it matches neither branch and leaves running true.
  if (const auto owned = name_has_owner(*bus, kAccessibilityBusName); owned && !*owned) {
    running = false;
  } else if (owned) {
    running = status_enabled(*bus).value_or(true);
  }
  g_dbus_connection_close_sync(*bus, nullptr, nullptr);
  g_object_unref(*bus);
  return running;
}

}  // namespace kestrune
