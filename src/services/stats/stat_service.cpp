/*
 * Polls the engine's global statistics in a loop and drives what depends on them: the
 * `stat:update` event, the keep-awake assertion and the tray title. poll_once makes the request,
 * sets the wait before the next one and runs the follow-up steps, while LoopState carries the
 * results from poll to poll. That state belongs to one coroutine, so it has no lock. On a stop,
 * stat_service leaves the loop, releases a held assertion and only then sets `finished`, which the
 * stopper awaits.
 */
#include "services/stats/stat_service.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/clock.h"
#include "app/log.h"
#include "app/runtime.h"
#include "services/config/runtime_config.h"
#include "services/power/keep_awake.h"
#include "services/tasks/task_service.h"
#include "shell/shell.h"

namespace kestrune::services::stats {
namespace {

constexpr std::string_view kLog = kStatLogTarget;

// What one copy of the service remembers between polls.
struct LoopState {
  std::chrono::milliseconds period = kInitialPollPeriod;
  std::uint32_t failures = 0;
  std::optional<power::KeepAwakeAssertion> assertion;
  // Set only after a failed acquire; empty means an attempt may be made at once.
  std::optional<std::chrono::steady_clock::time_point> next_keep_awake_attempt;
  // Empty until the first title step, so even an empty first title reaches the sink.
  std::optional<std::string> last_title;
};

// A registered portal takes precedence over the session's own; it is looked up again for each
// acquire and release.
std::shared_ptr<power::KeepAwakePortal> portal_of(App& app) {
  if (auto* state = app.state<power::KeepAwakePortalState>(); state != nullptr && state->portal) {
    return state->portal;
  }
  return power::session_keep_awake_portal();
}

awaitable<void> keep_awake_step(App& app, LoopState& loop, bool keep_awake, std::uint64_t active) {
  Clock& clock = app_clock(app);
  const bool wanted = keep_awake && active > 0;
  if (wanted) {
    // An assertion already held is kept, so repeated active polls make no further portal calls.
    if (loop.assertion) co_return;
    // After a failure, polls within the next 30 seconds stop here; otherwise the request would be
    // repeated every 500 ms during a download.
    if (loop.next_keep_awake_attempt && *loop.next_keep_awake_attempt > clock.steady_now()) {
      co_return;
    }
    auto portal = portal_of(app);
    auto acquired = co_await power::keep_awake_acquire(*portal, app.runtime());
    if (acquired) {
      loop.assertion = std::move(*acquired);
      loop.next_keep_awake_attempt.reset();
      log::info(kLog, fmt::format("keep_awake: assertion acquired backend={} active={}",
                                  power::kKeepAwakeBackend, active));
    } else {
      loop.next_keep_awake_attempt = clock.steady_now() + kKeepAwakeRetryDelay;
      log::warn(kLog, "keep_awake: failed to acquire assertion: " + acquired.error());
    }
    co_return;
  }
  // Clearing the delay lets the next download try at once, even within 30 seconds of a failure.
  loop.next_keep_awake_attempt.reset();
  if (!loop.assertion) co_return;
  auto assertion = std::move(*loop.assertion);
  // Moving the content out leaves the optional engaged, so this reset is what marks the assertion
  // as no longer held. It comes before the release is awaited; a failed release is logged and not
  // repeated.
  loop.assertion.reset();
  auto portal = portal_of(app);
  auto released = co_await power::keep_awake_release(*portal, app.runtime(), std::move(assertion));
  if (released) {
    log::info(kLog, fmt::format("keep_awake: assertion released active={}", active));
  } else {
    log::warn(kLog, "keep_awake: failed to release assertion: " + released.error());
  }
}

void tray_title_step(App& app, LoopState& loop, bool speedometer, std::uint64_t down,
                     std::uint64_t up) {
  std::string title = tray_speed_title(speedometer, down, up);
  // Compares the formatted text, so 2000000 and 2000100 bytes per second, both "↓1.9M", call the
  // sink once.
  if (loop.last_title && *loop.last_title == title) return;
  loop.last_title = title;
  if (auto* sink = app.state<TrayTitleSink>(); sink != nullptr && sink->set) {
    sink->set(std::move(title));
  }
}

// One poll and what follows it.
awaitable<void> poll_once(App& app, tasks::TaskServiceState& tasks, LoopState& loop) {
  auto stat = co_await tasks::get_global_stat(tasks);
  if (!stat) {
    ++loop.failures;
    const std::string detail = stat.error().to_string();
    log::debug(kLog, "stat_service: get_global_stat failed: " + detail);
    // Equality makes a run of failures ask for recovery once, at the fifth; a good poll resets the
    // count and allows another request.
    if (loop.failures == kFailuresBeforeRecovery) {
      if (auto* recovery = app.state<UnhealthyRpcRecovery>();
          recovery != nullptr && recovery->request) {
        recovery->request(detail);
      }
    }
    loop.period = next_poll_period(loop.period, false);
    // Returns before the keep-awake and title steps, so a failed poll leaves the assertion and the
    // title as they were.
    co_return;
  }
  loop.failures = 0;
  const std::uint64_t down = parse_stat_number(stat->download_speed);
  const std::uint64_t up = parse_stat_number(stat->upload_speed);
  const std::uint64_t active = parse_stat_number(stat->num_active);
  nlohmann::json payload = {{"downloadSpeed", down},
                            {"uploadSpeed", up},
                            {"numActive", active},
                            {"numWaiting", parse_stat_number(stat->num_waiting)},
                            {"numStopped", parse_stat_number(stat->num_stopped)},
                            {"numStoppedTotal", parse_stat_number(stat->num_stopped_total)}};
  loop.period = next_poll_period(loop.period, active > 0);
  (void)app.shell().emit("stat:update", payload);

  auto* config_state = app.state<config::RuntimeConfigState>();
  // Without the runtime configuration the event has still been sent, but keep-awake and the title
  // are left alone.
  if (config_state == nullptr) co_return;
  const config::RuntimeConfig snapshot = co_await config::runtime_config_snapshot(*config_state);
  co_await keep_awake_step(app, loop, snapshot.keep_awake, active);
  // The engine's global speed decays for seconds after the last download
  // ends; the title sums what the running tasks move now, and is empty
  // once nothing runs.
  std::uint64_t title_down = 0;
  std::uint64_t title_up = 0;
  if (snapshot.tray_speedometer && active > 0) {
    auto running = co_await tasks::tell_active(tasks);
    if (running) {
      for (const auto& task : *running) {
        title_down += parse_stat_number(task.download_speed);
        title_up += parse_stat_number(task.upload_speed);
      }
    } else {
      // Without the task list there is nothing to sum, so the global speeds stand in.
      title_down = down;
      title_up = up;
    }
  }
  tray_title_step(app, loop, snapshot.tray_speedometer, title_down, title_up);
}

}  // namespace

std::uint64_t parse_stat_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, because unsigned overflow would wrap silently. At value
    // 1844674407370955161 a next digit 5 still fits and gives the 64-bit maximum; for 6 the bound
    // drops to 1844674407370955160, so the result is 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::string format_speed_short(std::uint64_t v) {
  constexpr std::uint64_t kKi = 1024;
  constexpr std::uint64_t kMi = kKi * 1024;
  constexpr std::uint64_t kGi = kMi * 1024;
  // std::nearbyint rounds ties to even in the default rounding mode.
  if (v < kKi) return fmt::format("{}B", v);
  // The unit is chosen before rounding, so 1048575 reads "1024K" rather than "1.0M". Ties go to
  // even: 1536 (1.5) and 2560 (2.5) both read "2K".
  if (v < kMi) {
    return fmt::format("{:.0f}K",
                       std::nearbyint(static_cast<double>(v) / static_cast<double>(kKi)));
  }
  const bool giga = v >= kGi;
  const double q = static_cast<double>(v) / static_cast<double>(giga ? kGi : kMi);
  return fmt::format("{:.1f}{}", std::nearbyint(q * 10.0) / 10.0, giga ? 'G' : 'M');
}

std::string tray_speed_title(bool speedometer, std::uint64_t download_speed,
                             std::uint64_t upload_speed) {
  if (!speedometer || (download_speed == 0 && upload_speed == 0)) return {};
  // A nonzero download hides the upload, however small it is: 1 down and 5242880 up gives "↓1B".
  if (download_speed > 0) return "↓" + format_speed_short(download_speed);
  return "↑" + format_speed_short(upload_speed);
}

std::chrono::milliseconds next_poll_period(std::chrono::milliseconds period, bool good_and_active) {
  if (good_and_active) return kInitialPollPeriod;
  // From 500 ms it takes 55 idle or failed polls in a row to reach the 6 s cap.
  return std::min(period + kPollPeriodStep, kMaxPollPeriod);
}

awaitable<void> stat_service(App& app, std::shared_ptr<tasks::TaskServiceState> tasks,
                             StopReceiver stop, StopSender finished) {
  LoopState loop;
  Clock& clock = app_clock(app);
  for (;;) {
    // The wait comes first, so the first poll happens 500 ms after the start. The stop signal is
    // looked at only here, so a poll in progress runs to its end.
    const bool stopped = co_await clock.sleep_or_stop(loop.period, stop);
    // A closed signal (sender dropped without a stop) ends the service too.
    if (stopped) break;
    co_await poll_once(app, *tasks, loop);
  }
  // The assertion is known only to this copy's LoopState, and a new copy starts without one, so it
  // must be released before the coroutine ends.
  if (loop.assertion) {
    auto portal = portal_of(app);
    auto released =
        co_await power::keep_awake_release(*portal, app.runtime(), std::move(*loop.assertion));
    if (!released) log::warn(kLog, "keep_awake: failed to release assertion: " + released.error());
  }
  log::info(kLog, "stat_service: stopped");
  finished.set(true);
}

StatServiceHandle spawn_stat_service(App& app, std::shared_ptr<tasks::TaskServiceState> tasks) {
  StopSender stop;
  StopSender finished;
  // The handle gets only the receiver of `finished`; the sender moves into the coroutine, so its
  // end is what wakes the stopper.
  StatServiceHandle handle{stop, finished.subscribe()};
  StopReceiver receiver = stop.subscribe();
  asio::co_spawn(app.runtime().task_executor(),
                 stat_service(app, std::move(tasks), std::move(receiver), std::move(finished)),
                 [](std::exception_ptr error) {
                   // The completion handler gets a null pointer after a normal end; an exception
                   // that escaped the coroutine is logged here.
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     log::warn(kLog,
                               fmt::format("stat_service: join failed during stop: {}", e.what()));
                   } catch (...) {
                     log::warn(kLog, "stat_service: join failed during stop: unknown error");
                   }
                 });
  return handle;
}

}  // namespace kestrune::services::stats
