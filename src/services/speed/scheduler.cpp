/*
 * Runs a loop that evaluates the speed schedule and sends the engine's global limits when the
 * outcome changes. Each pass takes a configuration snapshot and the app clock's local time, lets
 * decide_speed_transition compare the outcome with the loop's ScheduleState, and hands a resulting
 * transition to apply_speed_transition. That state lives in the coroutine, so every spawned copy
 * starts at Idle.
 */
#include "services/speed/scheduler.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/clock.h"
#include "app/log.h"
#include "app/runtime.h"
#include "services/config/runtime_config.h"
#include "services/speed/schedule.h"
#include "services/tasks/task_service.h"

namespace kestrune::services::speed {
namespace {

constexpr std::string_view kLog = kSpeedLogTarget;

}  // namespace

std::optional<SpeedTransition> decide_speed_transition(const config::RuntimeConfig& config,
                                                       LocalMoment now, ScheduleState& state) {
  ScheduleState next = ScheduleState::Idle;
  if (config.speed_limit_enabled && config.speed_schedule_enabled) {
    next = in_speed_schedule_at(config.speed_schedule_from, config.speed_schedule_to,
                                config.speed_schedule_days, now)
               ? ScheduleState::InPeriod
               : ScheduleState::OutOfPeriod;
  }
  // With 08:00 to 18:00, a first tick at 09:00 moves Idle to InPeriod and returns the limits,
  // later ticks before 18:00 return nothing, and the first one from 18:00 on returns Unlimited.
  if (next == state) return std::nullopt;
  // Stored before anything is sent: a failed send is not retried while the state stays.
  state = next;
  switch (next) {
    case ScheduleState::InPeriod:
      log::info(kLog,
                fmt::format("speed_scheduler: in period — dl={} ul={}",
                            config.max_overall_download_limit, config.max_overall_upload_limit));
      return SpeedTransition{SpeedTransition::Kind::Limits, config.max_overall_download_limit,
                             config.max_overall_upload_limit};
    case ScheduleState::OutOfPeriod:
      log::info(kLog, "speed_scheduler: out of period — unlimited");
      return SpeedTransition{SpeedTransition::Kind::Unlimited, {}, {}};
    case ScheduleState::Idle:
      break;
  }
  log::info(kLog, "speed_scheduler: idle — schedule or speed limit disabled");
  return SpeedTransition{SpeedTransition::Kind::Idle, {}, {}};
}

awaitable<std::optional<SpeedTransition>> evaluate_speed_schedule(App& app, ScheduleState& state) {
  auto* config_state = app.state<config::RuntimeConfigState>();
  if (config_state == nullptr) co_return std::nullopt;
  const config::RuntimeConfig snapshot = co_await config::runtime_config_snapshot(*config_state);
  co_return decide_speed_transition(snapshot, local_moment(app_clock(app).system_now()), state);
}

awaitable<void> apply_speed_transition(tasks::TaskServiceState& tasks, SpeedTransition transition) {
  const bool limits = transition.kind == SpeedTransition::Kind::Limits;
  nlohmann::json options = nlohmann::json::object();
  options["max-overall-download-limit"] = limits ? transition.download_limit : "0";
  // For aria2 "0" means no limit, so leaving the period lifts both caps.
  options["max-overall-upload-limit"] = limits ? transition.upload_limit : "0";
  auto sent = co_await tasks::change_global_option(tasks, std::move(options));
  if (!sent) log::error(kLog, "speed_scheduler: transition failed: " + sent.error().to_string());
}

awaitable<void> speed_scheduler(App& app, std::shared_ptr<tasks::TaskServiceState> tasks,
                                StopReceiver stop) {
  ScheduleState state = ScheduleState::Idle;
  Clock& clock = app_clock(app);
  for (;;) {
    // Evaluated before the first sleep, so a copy started inside the period sends the limits at
    // once instead of a minute later.
    auto transition = co_await evaluate_speed_schedule(app, state);
    if (transition) co_await apply_speed_transition(*tasks, std::move(*transition));
    const bool stopped = co_await clock.sleep_or_stop(kSpeedSchedulerPeriod, stop);
    if (!stopped) continue;
    // A closed signal without a stop ends the loop as well, silently.
    if (stop.value()) log::info(kLog, "speed_scheduler: stopped");
    co_return;
  }
}

// The caller must keep the returned sender: dropping it closes the signal, which ends the loop.
// The coroutine holds its own shared pointer to the task service but only a reference to the app,
// which must outlive it.
StopSender spawn_speed_scheduler(App& app, std::shared_ptr<tasks::TaskServiceState> tasks) {
  StopSender sender;
  app.runtime().spawn(speed_scheduler(app, std::move(tasks), sender.subscribe()));
  return sender;
}

}  // namespace kestrune::services::speed
