#pragma once
// Power-off after downloads: the cancel state shared by the countdowns and the
// two commands, the 70-second fallback countdown, and the power-off itself
// (`systemctl poweroff`, through a runner tests replace).
//
// Every request carries a generation. A cancel covers every request made up
// to that moment, so a cancelled countdown never comes back to life because a
// later request cleared the flag; and a countdown that a newer request has
// superseded leaves the power-off to the newer one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "app/awaitable.h"
#include "app/error.h"

namespace kestrune {
class App;
}

namespace kestrune::services::power {

inline constexpr std::string_view kMonitorLogTarget = "kestrune_lib::services::monitor";
inline constexpr std::string_view kPowerCommandsLogTarget = "kestrune_lib::commands::power";
inline constexpr std::chrono::seconds kShutdownCountdown{70};

// Managed (as std::shared_ptr<ShutdownCancelState>), registered at start-up.
struct ShutdownCancelState {
  // False at every request, true after `cancel_shutdown`.
  std::atomic<bool> cancelled{false};
  // Generation of the latest request, and the newest one a cancel covered.
  std::atomic<std::uint64_t> requested{0};
  std::atomic<std::uint64_t> cancelled_through{0};
};

// A new request: flag cleared, generation advanced; returns that generation.
std::uint64_t begin_power_off_request(ShutdownCancelState& state);
// Cancels every request made so far.
void cancel_power_off_requests(ShutdownCancelState& state);
// Whether the countdown of `generation` may still power off.
[[nodiscard]] bool power_off_request_live(const ShutdownCancelState& state,
                                          std::uint64_t generation);

// How the machine is powered off; tests register their own (they never power
// anything off). Success only when the command ran and exited with 0.
struct PowerOffRunner {
  std::function<Result<void>()> run;
};

// `systemctl poweroff`, output discarded; a failed start is Io with the
// system's text, a non-zero exit Io "systemctl poweroff exited with status N".
[[nodiscard]] Result<void> run_systemctl_poweroff();

// Runs the registered runner (else systemctl) on the blocking pool.
[[nodiscard]] awaitable<Result<void>> power_off_system(App& app);

// One fallback countdown per request, detached.
awaitable<void> shutdown_countdown_fallback(App& app, std::uint64_t generation);
void spawn_shutdown_countdown(App& app, std::uint64_t generation);

}  // namespace kestrune::services::power
