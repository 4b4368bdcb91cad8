#pragma once
// Driving the real main window from the thread that runs its GTK main loop:
// iterate the loop until something holds, run a script in the page and wait
// for its result, find the window. Shared by the page tests and the page
// benchmarks; no test framework here.

#include <glib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/error.h"
#include "shell/gtk/gtk_shell.h"
#include "startup/window.h"

namespace kestrune::testing {

// Iterates the default main context until `pred` holds or `timeout` passes;
// sleeps `idle` whenever the loop had nothing to do.
inline bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds idle = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(idle);
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds d,
                     std::chrono::milliseconds idle = std::chrono::milliseconds(5)) {
  pump_until([] { return false; }, d, idle);
}

// Runs `body` as an async function in the main window's page and waits for
// its result; Io "page timed out" after `timeout`.
inline Result<nlohmann::json> eval_page(gtk::GtkShell& shell, const std::string& body,
                                        std::chrono::milliseconds timeout,
                                        std::chrono::milliseconds idle) {
  std::optional<Result<nlohmann::json>> result;
  shell.call_page_function(kMainWindowLabel, body,
                           [&](Result<nlohmann::json> r) { result = std::move(r); });
  if (!pump_until([&] { return result.has_value(); }, timeout, idle)) {
    return fail(AppError::io("page timed out"));
  }
  return *result;
}

// Waits until the page's JS expression is truthy (not null, false, 0 or "");
// the last value read (or the last error's text) goes to `last`.
inline bool wait_page(gtk::GtkShell& shell, const std::string& expression,
                      std::chrono::milliseconds timeout, std::chrono::milliseconds eval_timeout,
                      std::chrono::milliseconds idle, nlohmann::json* last = nullptr) {
  nlohmann::json value;
  const bool ok = pump_until(
      [&] {
        auto r = eval_page(shell, "return " + expression + ";", eval_timeout, idle);
        value = r ? *r : nlohmann::json(r.error().text());
        return r && !value.is_null() && value != false && value != 0 && value != "";
      },
      timeout, idle);
  if (last != nullptr) *last = value;
  return ok;
}

// The program's main window among the toplevels (by its title), or null.
inline GtkWindow* find_main_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (g_strcmp0(gtk_window_get_title(w), "Kestrune") == 0) found = w;
  }
  g_list_free(all);
  return found;
}

}  // namespace kestrune::testing
