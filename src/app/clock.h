#pragma once
// The clock seam of the runtime services: a steady clock, the wall clock and a
// sleep that a stop signal can cut short. Production uses the real clocks;
// tests register a clock they step by hand (tests/support/manual_clock.h), so
// polling periods, schedules and countdowns run without waiting.
//
//   Clock& clock = app_clock(app);
//   if (co_await clock.sleep_or_stop(period, stop)) co_return;   // stopped

#include <chrono>
#include <memory>

#include "app/awaitable.h"

namespace kestrune {

class App;
class StopReceiver;

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;

  [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() = 0;
  [[nodiscard]] virtual std::chrono::system_clock::time_point system_now() = 0;
  // Waits `d`. Cancellable by the caller's cancellation slot.
  [[nodiscard]] virtual awaitable<void> sleep(Duration d) = 0;
  // Waits `d` unless the stop signal is set (or closes) first; true when
  // stopped. A stop that is already set returns at once.
  [[nodiscard]] virtual awaitable<bool> sleep_or_stop(Duration d, StopReceiver& stop) = 0;
};

// The real clocks; one instance for the process.
[[nodiscard]] Clock& system_clock();

// Managed state: the clock the runtime services use. Not registered in
// production, where `app_clock` gives the real one.
struct ClockState {
  std::shared_ptr<Clock> clock;
};

[[nodiscard]] Clock& app_clock(const App& app);

}  // namespace kestrune
