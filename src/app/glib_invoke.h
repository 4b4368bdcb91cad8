#pragma once
// Runs a function on the thread that iterates a GLib main context and waits
// for it: the way our D-Bus clients touch their connection from other threads.
// Must not be called from that thread itself.

#include <glib.h>

#include <future>
#include <utility>

namespace kestrune {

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

}  // namespace kestrune
