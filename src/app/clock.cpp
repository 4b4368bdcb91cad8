/*
 * Gives the runtime services their time source: the clock registered in the app's state if there
 * is one, otherwise the real steady and wall clocks with real timed waits.
 */
#include "app/clock.h"

#include "app/app.h"
#include "app/sync.h"

namespace kestrune {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point system_now() override {
    return std::chrono::system_clock::now();
  }
  awaitable<void> sleep(Duration d) override { return sleep_for(d); }
  awaitable<bool> sleep_or_stop(Duration d, StopReceiver& stop) override {
    // The qualified name is needed: a plain `sleep_or_stop` would find this member first and call
    // itself.
    return kestrune::sleep_or_stop(d, stop);
  }
};

}  // namespace

Clock& system_clock() {
  static RealClock clock;
  return clock;
}

Clock& app_clock(const App& app) {
  auto* state = app.state<ClockState>();
  // The state may be absent or hold an empty pointer; both fall through to the real clock.
  if (state != nullptr && state->clock) return *state->clock;
  return system_clock();
}

}  // namespace kestrune
