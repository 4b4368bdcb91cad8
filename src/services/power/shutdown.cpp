/*
 * Decides which power-off request may still fire and carries it out. A request takes a generation
 * number and can be given a detached countdown; when that ends, the number is compared with the
 * shared cancel state, and if it still stands, systemctl or a registered replacement runs on the
 * blocking pool.
 */
#include "services/power/shutdown.h"

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/clock.h"
#include "app/log.h"
#include "app/runtime.h"
#include "base/spawn.h"

namespace kestrune::services::power {

// The counter starts at 0, so the first request gets 1 and the initial cancelled_through of 0
// covers none.
std::uint64_t begin_power_off_request(ShutdownCancelState& state) {
  const std::uint64_t generation = state.requested.fetch_add(1) + 1;
  state.cancelled.store(false);
  return generation;
}

void cancel_power_off_requests(ShutdownCancelState& state) {
  state.cancelled_through.store(state.requested.load());
  state.cancelled.store(true);
}

// After requests 1 and 2 with a cancel in between, cancelled_through is 1 and requested is 2:
// generation 1 fails the first test, 2 passes both.
bool power_off_request_live(const ShutdownCancelState& state, std::uint64_t generation) {
  return generation > state.cancelled_through.load() && generation == state.requested.load();
}

Result<void> run_systemctl_poweroff() {
  const SpawnRequest request{.program = "systemctl",
                             .args = {"poweroff"},
                             .search_path = true,
                             .fds = {ChildFd::null(), ChildFd::null(), ChildFd::null()}};
  const auto spawned = spawn_process(request);
  if (!spawned) return fail(AppError::io(std::strerror(spawned.error())));
  const pid_t pid = *spawned;
  int status = 0;
  // A signal can interrupt the wait; without the retry on EINTR the child would go unreaped and
  // its result unread.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(AppError::io(std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    return fail(
        AppError::io(fmt::format("systemctl poweroff exited with status {}", WEXITSTATUS(status))));
  }
  return fail(AppError::io("systemctl poweroff ended abnormally"));
}

awaitable<Result<void>> power_off_system(App& app) {
  std::function<Result<void>()> run = run_systemctl_poweroff;
  if (auto* runner = app.state<PowerOffRunner>(); runner != nullptr && runner->run) {
    run = runner->run;
  }
  // Only trivially destructible captures: g++ 12 destroys a callable handed
  // to run_blocking twice otherwise.
  auto* runner = &run;
  // run stays in the coroutine frame during the await, so the pointer to it remains valid on the
  // pool thread.
  co_return co_await app.runtime().run_blocking([runner] { return (*runner)(); });
}

awaitable<void> shutdown_countdown_fallback(App& app, std::uint64_t generation) {
  co_await app_clock(app).sleep(kShutdownCountdown);
  // Looked up only after the sleep, so a cancel or a newer request during the 70 s counts. Having
  // no registered state is handled like a cancel: nothing is powered off.
  auto* holder = app.state<std::shared_ptr<ShutdownCancelState>>();
  const ShutdownCancelState* state = holder != nullptr ? holder->get() : nullptr;
  if (state == nullptr || generation <= state->cancelled_through.load()) {
    log::info(kMonitorLogTarget, "power: shutdown cancelled by user");
    co_return;
  }
  // A newer request runs its own countdown; this one leaves the power-off to it.
  if (generation != state->requested.load()) co_return;
  log::info(kMonitorLogTarget, "power: lightweight fallback — executing shutdown");
  auto done = co_await power_off_system(app);
  if (!done) log::error(kMonitorLogTarget, "power: shutdown failed: " + done.error().to_string());
}

void spawn_shutdown_countdown(App& app, std::uint64_t generation) {
  app.runtime().spawn(shutdown_countdown_fallback(app, generation));
}

}  // namespace kestrune::services::power
