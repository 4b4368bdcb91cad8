#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/glib_support.h"
#include "shell/accessibility.h"
#include "support/private_bus.h"

namespace kestrune {
namespace {

// A stand-in for the accessibility bus launcher on a private session bus: it
// owns the launcher's name and, unless told otherwise, serves its status
// interface with the two flags it is given.
class AccessibilityBusStandIn {
 public:
  // Without a status the name is still owned but no object is exported, which gives the case of a
  // status that cannot be read.
  AccessibilityBusStandIn(const std::string& address, std::optional<std::pair<bool, bool>> status)
      : loop_("a11y-stand-in"), status_(status) {
    loop_.run([&] {
      auto bus = open_bus_connection(address);
      ASSERT_TRUE(bus.has_value()) << bus.error();
      bus_ = *bus;
      // Exported before the name is requested, so a client that sees the name owned can already
      // read the flags.
      if (status_) register_status();
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", std::string(kAccessibilityBusName).c_str(), 0u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ASSERT_NE(reply, nullptr);
      g_variant_unref(reply);
    });
  }
  // Undoes the constructor in reverse and stops the loop last, since the cleanup itself runs
  // through it. The checks cover a constructor that stopped early on a failed assertion.
  ~AccessibilityBusStandIn() {
    loop_.run([&] {
      if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
      if (bus_ != nullptr) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
      }
    });
    loop_.stop();
  }
  // A copy would close the same connection twice, and the registration points at this object's
  // status_.
  AccessibilityBusStandIn(const AccessibilityBusStandIn&) = delete;
  AccessibilityBusStandIn& operator=(const AccessibilityBusStandIn&) = delete;

 private:
  void register_status() {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.a11y.Status'>"
        "<property name='IsEnabled' type='b' access='readwrite'/>"
        "<property name='ScreenReaderEnabled' type='b' access='readwrite'/>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable{
        nullptr,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
           GError**, gpointer data) -> GVariant* {
          // Points into status_, which outlives the registration because the destructor
          // unregisters first.
          const auto& flags = *static_cast<std::pair<bool, bool>*>(data);
          return g_variant_new_boolean(std::string_view(property) == "IsEnabled" ? flags.first
                                                                                 : flags.second);
        },
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(
        bus_, std::string(kAccessibilityBusPath).c_str(), node->interfaces[0], &vtable, &*status_,
        nullptr, nullptr);
    // The registration keeps its own reference to the interface description, so the parsed tree
    // can be released here.
    g_dbus_node_info_unref(node);
    // GIO returns 0 when the registration fails.
    ASSERT_NE(registration_, 0u);
  }

  GlibLoopThread loop_;
  std::optional<std::pair<bool, bool>> status_;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
};

TEST(AssistiveTechnologyTest, FollowsTheAccessibilityBusAndItsStatusFlags) {
  struct Case {
    const char* what;
    bool launcher;
    std::optional<std::pair<bool, bool>> status;  // IsEnabled, ScreenReaderEnabled
    bool running;
  };
  const Case cases[] = {
      {"no accessibility bus", false, std::nullopt, false},
      {"a bus with both flags off", true, std::pair{false, false}, false},
      {"a bus with accessibility enabled", true, std::pair{true, false}, true},
      {"a bus with a screen reader", true, std::pair{false, true}, true},
      {"a bus whose status cannot be read", true, std::nullopt, true},
  };
  for (const auto& [what, launcher, status, running] : cases) {
    SCOPED_TRACE(what);
    testing::PrivateBus bus;
    std::optional<AccessibilityBusStandIn> stand_in;
    if (launcher) stand_in.emplace(bus.address(), status);
    // An owned name with an unreadable status counts as running, while readable flags need at
    // least one to be true.
    EXPECT_EQ(assistive_technology_running(bus.address()), running);
  }
}

TEST(AssistiveTechnologyTest, ASessionBusThatCannotBeReachedHasNoAssistiveTechnology) {
  // /dev/null is not a socket, so the connection attempt fails and the answer is false.
  EXPECT_FALSE(assistive_technology_running("unix:path=/dev/null"));
}

}  // namespace
}  // namespace kestrune
