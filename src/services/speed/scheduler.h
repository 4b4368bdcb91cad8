#pragma once
// The speed scheduler: once a minute it decides whether the user's overall
// speed limits should be on (inside the scheduled period), lifted (outside it)
// or left alone (limit or schedule switched off), and sends the engine's two
// global limits only when that decision changes.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/awaitable.h"
#include "app/sync.h"
#include "services/speed/schedule.h"

namespace kestrune {
class App;
}
namespace kestrune::config {
struct RuntimeConfig;
}
namespace kestrune::tasks {
class TaskServiceState;
}

namespace kestrune::services::speed {

inline constexpr std::string_view kSpeedLogTarget = "kestrune_lib::services::speed";
inline constexpr std::chrono::seconds kSpeedSchedulerPeriod{60};

enum class ScheduleState { Idle, InPeriod, OutOfPeriod };

struct SpeedTransition {
  enum class Kind { Limits, Unlimited, Idle };
  Kind kind = Kind::Idle;
  std::string download_limit;  // Limits only
  std::string upload_limit;
};

// One decision from a configuration at a local moment; updates `state` and
// logs the change. Nothing when the state stays.
[[nodiscard]] std::optional<SpeedTransition> decide_speed_transition(
    const config::RuntimeConfig& config, LocalMoment now, ScheduleState& state);

// One tick: nothing without the runtime configuration.
[[nodiscard]] awaitable<std::optional<SpeedTransition>> evaluate_speed_schedule(
    App& app, ScheduleState& state);
// Sends max-overall-download-limit and max-overall-upload-limit; failures are logged.
awaitable<void> apply_speed_transition(tasks::TaskServiceState& tasks, SpeedTransition transition);

[[nodiscard]] StopSender spawn_speed_scheduler(App& app,
                                               std::shared_ptr<tasks::TaskServiceState> tasks);
awaitable<void> speed_scheduler(App& app, std::shared_ptr<tasks::TaskServiceState> tasks,
                                StopReceiver stop);

}  // namespace kestrune::services::speed
