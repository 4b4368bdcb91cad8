/*
 * Decides whether a window close or an exit request goes through, and shuts the services down when
 * the exit does come. The window and run handlers return true to hold an event back, both guided
 * by the minimizeToTrayOnClose preference. On the Exit event the calling thread walks the steps of
 * an ExitSteps, each started as a coroutine on the run time and waited for with a time limit. An
 * engine step that overruns is followed by a forced kill, and the configuration stores are flushed
 * last.
 */
#include "startup/exit.h"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>

#include "app/log.h"
#include "engine/state.h"
#include "engine/supervisor.h"
#include "services/config/preferences.h"
#include "services/config/store.h"
#include "services/deep_link/queue.h"
#include "services/external_input/queue.h"
#include "services/frontend_action/queue.h"
#include "services/http_api/server.h"
#include "services/upnp/mapping.h"
#include "shell/shell.h"
#include "startup/pending_states.h"
#include "startup/setup.h"

namespace kestrune {

namespace {

constexpr std::string_view kExitLogTarget = "kestrune_lib";
using SteadyClock = std::chrono::steady_clock;

// Gives Some(0) for an exit code of 0 and None when no code came, so the log keeps the two apart.
std::string debug_code(const std::optional<int>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// Runs one exit step on the run time while the calling thread waits, at most
// `limit`. An overrunning step is cancelled and left behind. True when it ended.
bool run_step_bounded(Runtime& rt, std::function<awaitable<void>()> step,
                      SteadyClock::duration limit) {
  // Emitting on a cancellation signal is not thread-safe against the operation bound to its slot,
  // so the step and the later emit share one strand.
  auto strand = asio::make_strand(rt.io_context());
  auto cancel = std::make_shared<asio::cancellation_signal>();
  // The task keeps the signal alive: its slot must outlive the operation bound to it.
  auto done = asio::co_spawn(
      strand, [step = std::move(step), cancel]() -> awaitable<void> { co_await step(); },
      asio::bind_cancellation_slot(cancel->slot(), asio::use_future));
  // A caller whose overall deadline has passed hands in a negative limit; clamped to zero it
  // becomes a plain poll, and a step that is not yet done is cancelled at once.
  if (done.wait_for(std::max(limit, SteadyClock::duration::zero())) != std::future_status::ready) {
    // Cancellation is only a request and is not waited for: the step may still be running after
    // the return, so whatever it refers to has to stay alive.
    asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::all); });
    return false;
  }
  try {
    // get() rethrows what the step threw. That is logged and still counts as ended, so a throwing
    // engine step does not lead to the forced kill.
    done.get();
  } catch (const std::exception& e) {
    log::warn(kExitLogTarget, fmt::format("app:exit-step-failed error={}", e.what()));
  }
  return true;
}

}  // namespace

void kill_engine_now(App& app) {
  auto* state = app.state<engine::EngineState>();
  if (state == nullptr) return;
  // Taking the child out of the state means that a second call finds none and returns early.
  auto child = state->take_child();
  if (!child) return;
  (void)state->next_generation();  // its output reader and recovery tasks stand down
  if (auto killed = child->kill(); !killed) {
    log::warn(kExitLogTarget, fmt::format("app:exit-engine-kill-failed pid={} error={}",
                                          child->pid(), format_app_error(killed.error())));
  }
}

ExitSteps ExitSteps::program_defaults() {
  ExitSteps s;
  s.engine_stop = [](App& app, bool clear) -> awaitable<void> {
    auto* supervisor = app.state<engine::EngineSupervisor>();
    if (supervisor == nullptr) co_return;
    // The operation logs its own outcome; the exit goes on either way.
    auto stopped = co_await engine::engine_prepare_app_exit(*supervisor, app, clear);
    (void)stopped;
  };
  s.force_kill_engine = [](App& app) { kill_engine_now(app); };
  s.stop_http_api = [](App& app) { return http_api::stop_http_api_on_exit(app); };
  s.remove_upnp_mappings = [](App& app) { return upnp::remove_upnp_mapping_on_exit(app); };
  return s;
}

bool handle_main_window_event(App& app, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEvent::Kind::CloseRequested: {
      log::info(kExitLogTarget, fmt::format("window:close-requested label={}", event.label));
      if (event.label != kMainWindowLabel) return false;
      log::info(kExitLogTarget, "window:close-prevented label=main");
      const bool to_tray = config::read_bool_preference(app, "minimizeToTrayOnClose");
      log::debug(kExitLogTarget, fmt::format("window:prefs minimizeToTrayOnClose={}", to_tray));
      if (!to_tray) {
        log::info(kExitLogTarget, "window:show-exit-dialog label=main");
        (void)app.shell().emit("show-exit-dialog", nullptr);
      } else if (app.shell().window_exists(kMainWindowLabel)) {
        minimize_main_window_to_tray(app, kMainWindowLabel);
      }
      // The close is held back in both branches, even when the window is already gone and there is
      // nothing to minimise.
      return true;
    }
    case WindowEvent::Kind::Destroyed:
      log::info(kExitLogTarget, fmt::format("window:destroyed label={}", event.label));
      return false;
    case WindowEvent::Kind::Other:
      return false;
  }
  return false;
}

void run_exit_sequence(App& app, const ExitSteps& steps) {
  log::info(kExitLogTarget, "app:exit — stopping engine and runtime services");
  const auto started = SteadyClock::now();
  const auto deadline = started + steps.overall_bound;
  Runtime& rt = app.runtime();

  if (app.state<engine::EngineSupervisor>() != nullptr) {
    const bool clear = config::read_bool_preference(app, "clearCompletedOnExit");
    // The engine gets what the later steps do not need of the overall bound.
    const auto share = steps.overall_bound - steps.http_api_bound - steps.upnp_bound;
    // With the default bounds the engine may take 10 s - 0.5 s - 2 s = 7.5 s, which leaves about
    // 2.5 s for the other two steps even when it overruns.
    const bool finished = run_step_bounded(
        rt, [&app, &steps, clear] { return steps.engine_stop(app, clear); }, share);
    if (!finished) {
      log::warn(kExitLogTarget,
                fmt::format("app:exit-engine-stop-timeout bound_ms={} — killing engine",
                            std::chrono::duration_cast<std::chrono::milliseconds>(share).count()));
      steps.force_kill_engine(app);
    }
  }

  if (app.state<http_api::HttpApiState>() != nullptr) {
    // Normally the step's own bound applies; once less than that is left before the deadline, the
    // remainder does. With 300 ms left, the limit is 300 ms rather than 500.
    const auto limit =
        std::min<SteadyClock::duration>(steps.http_api_bound, deadline - SteadyClock::now());
    (void)run_step_bounded(
        rt, [&app, &steps] { return steps.stop_http_api(app); }, limit);
    log::info(kExitLogTarget, "http_api: stopped");
  }

  if (app.state<upnp::UpnpState>() != nullptr) {
    const auto limit =
        std::min<SteadyClock::duration>(steps.upnp_bound, deadline - SteadyClock::now());
    (void)run_step_bounded(
        rt, [&app, &steps] { return steps.remove_upnp_mappings(app); }, limit);
  }
}

bool handle_run_event(App& app, const RunEvent& event, const ExitSteps& steps) {
  switch (event.kind) {
    case RunEvent::Kind::ExitRequested: {
      log::info(kExitLogTarget, fmt::format("app:exit-requested code={}", debug_code(event.code)));
      if (event.code) return false;  // an explicit exit always goes ahead
      const bool to_tray = config::read_bool_preference(app, "minimizeToTrayOnClose");
      log::debug(kExitLogTarget,
                 fmt::format("app:exit-requested minimizeToTrayOnClose={}", to_tray));
      if (to_tray) {
        log::info(kExitLogTarget, "app:exit-prevented reason=minimize-to-tray");
        return true;
      }
      return false;
    }
    case RunEvent::Kind::Exit:
      // Blocks the event loop until each step has ended or overrun its limit.
      run_exit_sequence(app, steps);
      // The stores write what the front end changed in the last 100 ms.
      if (auto* stores = app.state<config::ConfigStores>()) stores->flush_all();
      return false;
    case RunEvent::Kind::Other:
      return false;
  }
  return false;
}

}  // namespace kestrune
