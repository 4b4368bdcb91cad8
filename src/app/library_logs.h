#pragma once
// Messages of the libraries the program runs on, forwarded into the program's
// log so kestrune.log holds them under the per-area levels: GLib's structured
// log (GLib, GIO with GDBus, GTK, GDK, WebKit's UI process). libcurl's
// transfer errors are logged by the HTTP client under log_policy's "curl"
// target.

#include <string>
#include <string_view>

#include "app/log.h"

namespace kestrune::library_logs {

// The target a GLib log domain is written under: GIO (the D-Bus library of
// the tray, notifications, portal and single instance) under the D-Bus area,
// GDK under the event-loop prefix (dropped by the filter), others under
// "glib::<domain>" ("glib" without a domain).
[[nodiscard]] std::string glib_domain_target(std::string_view domain);

// GLib's levels: error and critical are errors, warning a warning, message and
// info info, debug debug.
[[nodiscard]] log::Level glib_level(int glib_log_level_flags);

// Routes GLib's log writer into the logging facade (once per process; later
// calls do nothing). Debug messages are forwarded only for the domains GLib
// itself would print (G_MESSAGES_DEBUG).
void forward_glib_logs();

}  // namespace kestrune::library_logs
