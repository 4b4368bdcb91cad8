#pragma once
// Small GLib helpers shared by our D-Bus clients and GLib-based code: an
// error's message, text made valid for D-Bus, a private session-bus
// connection, running a function on the thread that iterates a GLib main
// context, and a thread of our own that iterates one.

#include <gio/gio.h>
#include <glib.h>

#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/thread_name.h"

namespace kestrune {

// What our D-Bus clients say of a failure GLib gave no message for.
inline constexpr std::string_view kUnknownDbusError = "unknown D-Bus error";

// The error's message (or `fallback` when there is none); frees the error.
inline std::string take_gerror(GError* error, std::string_view fallback = "unknown error") {
  std::string text = error != nullptr && error->message != nullptr ? std::string(error->message)
                                                                   : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

// D-Bus strings must be UTF-8: invalid sequences become U+FFFD.
inline std::string glib_valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// A private message-bus connection to `address`, or to the session bus when
// there is none (the process's shared bus object belongs to GTK). It does not
// end the process when the bus goes away. Blocking. The error is GLib's
// message (`error_fallback` when it has none).
inline std::expected<GDBusConnection*, std::string> open_bus_connection(
    std::optional<std::string_view> address, std::string_view error_fallback = kUnknownDbusError) {
  GError* error = nullptr;
  gchar* resolved = nullptr;
  if (address) {
    resolved = g_strndup(address->data(), address->size());
  } else {
    resolved = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (resolved == nullptr) return std::unexpected(take_gerror(error, error_fallback));
  }
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      resolved,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(resolved);
  if (connection == nullptr) return std::unexpected(take_gerror(error, error_fallback));
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

// Runs a function on the thread that iterates a GLib main context and waits
// for it: the way our D-Bus clients touch their connection from other threads.
// Must not be called from that thread itself.
template <class F>
void run_on_glib_context(GMainContext* context, F fn) {
  struct Job {
    F fn;
    std::promise<void> done;
  };
  Job job{std::move(fn), {}};
  auto done = job.done.get_future();
  g_main_context_invoke(
      context,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->fn();
        j->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  done.wait();
}

// A GLib main context iterated by a thread of its own, for a D-Bus client
// that must not depend on the window's loop. The thread runs from
// construction until stop() (or destruction).
class GlibLoopThread {
 public:
  // `name` names the thread by its role (15 bytes at most are kept).
  explicit GlibLoopThread(std::string_view name)
      : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started, name = std::string(name)] {
      name_current_thread(name);
      g_main_context_push_thread_default(context_);
      started.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    ready.wait();
  }
  ~GlibLoopThread() {
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  GlibLoopThread(const GlibLoopThread&) = delete;
  GlibLoopThread& operator=(const GlibLoopThread&) = delete;

  // Ends the loop and joins its thread. The quit is queued on the context, so
  // it cannot be lost before the loop has started running.
  void stop() {
    if (!thread_.joinable()) return;
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  [[nodiscard]] GMainContext* context() const { return context_; }

  // Runs `fn` on the loop's thread and waits for it.
  template <class F>
  void run(F fn) const {
    run_on_glib_context(context_, std::move(fn));
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace kestrune
