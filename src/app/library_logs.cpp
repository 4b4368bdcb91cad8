/*
 * Feeds GLib's structured log into the program's own log. For each record GLib calls the writer,
 * which collects the text fields, drops debug messages GLib itself would not print, maps domain
 * and level to the program's target and level, and passes the result on if that level is enabled.
 * The writer is installed once and then serves the whole process.
 */
#include "app/library_logs.h"

#include <glib.h>

#include <mutex>

#include "app/log_policy.h"

namespace kestrune::library_logs {

namespace {

GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
                                   gpointer) {
  std::string_view domain;
  std::string_view message;
  log::Fields extra;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key(fields[i].key);
    // Only text fields: a length of -1 marks a NUL-terminated string.
    if (fields[i].length != -1 || fields[i].value == nullptr) continue;
    const auto* value = static_cast<const char*>(fields[i].value);
    if (key == "GLIB_DOMAIN") {
      domain = value;
    } else if (key == "MESSAGE") {
      message = value;
    } else if (key == "CODE_FILE" || key == "CODE_FUNC" || key == "CODE_LINE") {
      extra.push_back({std::string(key == "CODE_FILE"   ? "file"
                                   : key == "CODE_FUNC" ? "function"
                                                        : "line"),
                       value});
    }
  }
  // Removes the flag bits, such as the fatal one, which share the integer with the level.
  const int level_bits = flags & G_LOG_LEVEL_MASK;
  // GLib prints debug messages only for the domains in G_MESSAGES_DEBUG; so do we.
  if ((level_bits & G_LOG_LEVEL_DEBUG) != 0 &&
      g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG,
                                      domain.empty() ? nullptr : std::string(domain).c_str())) {
    return G_LOG_WRITER_HANDLED;
  }
  const std::string target = glib_domain_target(domain);
  const log::Level level = glib_level(level_bits);
  if (log::enabled(level, target)) log::write(level, target, message, std::move(extra));
  // GLib aborts the process once the writer has returned from a fatal message, so the log is
  // flushed first or this last record could be lost.
  if ((flags & G_LOG_FLAG_FATAL) != 0) log::flush();
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::string glib_domain_target(std::string_view domain) {
  if (domain == "GLib-GIO") return std::string(log_policy::kDbusTarget);
  // A prefix test, unlike the exact one above. A domain that matches neither keeps its name: "Gtk"
  // becomes "glib::Gtk".
  if (domain.starts_with("Gdk")) return std::string(log_policy::kEventLoopTargetPrefix);
  if (domain.empty()) return "glib";
  return "glib::" + std::string(domain);
}

log::Level glib_level(int flags) {
  // Tested from most to least severe, so the gravest bit decides if several are set; no known bit
  // gives Debug.
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return log::Level::Error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return log::Level::Warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return log::Level::Info;
  return log::Level::Debug;
}

void forward_glib_logs() {
  // GLib accepts one writer per process.
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(&write_glib_record, nullptr, nullptr); });
}

}  // namespace kestrune::library_logs
