/*
 * Checks the bridge from GLib's logging to the program's log: first the mapping of domains and
 * levels as plain functions, then real g_log calls read back from a captured log.
 */
#include "app/library_logs.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "app/log_policy.h"
#include "support/captured_log.h"

namespace kestrune::library_logs {
namespace {

// A domain becomes "glib::" plus its name, except GLib-GIO, which maps to "gdbus" and its stricter
// warn level, and the empty domain, which gives "glib" with no suffix.
TEST(LibraryLogs, DomainsMapToTheAreasOfThePolicy) {
  struct Row {
    const char* domain;
    const char* target;
    log::Level least_written;  // the per-area level of that target
  };
  const Row rows[] = {
      {"GLib-GIO", "gdbus", log::Level::Warn},
      {"Gtk", "glib::Gtk", log::Level::Debug},
      {"WebKit", "glib::WebKit", log::Level::Debug},
      {"", "glib", log::Level::Debug},
  };
  for (const auto& [domain, target, least] : rows) {
    SCOPED_TRACE(domain);
    EXPECT_EQ(glib_domain_target(domain), target);
    EXPECT_EQ(log_policy::area_level(target), least);
  }
  // GDK is the event-loop library: dropped whatever the level.
  EXPECT_FALSE(
      log_policy::record_admitted(glib_domain_target("Gdk"), log::Level::Error, log::Level::Debug));
  // GLib's critical counts as an error here, and its message level as info.
  EXPECT_EQ(glib_level(G_LOG_LEVEL_CRITICAL), log::Level::Error);
  EXPECT_EQ(glib_level(G_LOG_LEVEL_WARNING), log::Level::Warn);
  EXPECT_EQ(glib_level(G_LOG_LEVEL_MESSAGE), log::Level::Info);
  EXPECT_EQ(glib_level(G_LOG_LEVEL_DEBUG), log::Level::Debug);
}

TEST(LibraryLogs, GlibMessagesReachTheLog) {
  testing::CapturedLog log;
  forward_glib_logs();
  forward_glib_logs();  // a second call changes nothing
  g_log("GLib-GIO", G_LOG_LEVEL_WARNING, "bus %s went away", "org.example");
  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "theme parsing");
  // Forwarded debug output depends on this variable, so one inherited from the environment must
  // not decide the result.
  g_unsetenv("G_MESSAGES_DEBUG");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "noise nobody asked for");

  auto dbus = log.with_message("bus org.example went away");
  // Exactly one record also shows that the second forward_glib_logs call did not install a second
  // forwarder.
  ASSERT_EQ(dbus.size(), 1u);
  EXPECT_EQ(dbus[0].level, log::Level::Warn);
  EXPECT_EQ(dbus[0].target, "gdbus");
  auto gtk = log.with_message("theme parsing");
  ASSERT_EQ(gtk.size(), 1u);
  EXPECT_EQ(gtk[0].level, log::Level::Info);
  EXPECT_EQ(gtk[0].target, "glib::Gtk");
  EXPECT_FALSE(log.contains("noise nobody asked for"));
}

}  // namespace
}  // namespace kestrune::library_logs
