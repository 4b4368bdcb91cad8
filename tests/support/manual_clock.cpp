/*
 * Time here stands still until a test moves it. Both sleep calls enroll a sleeper with a deadline
 * and a channel in a mutex-guarded list, then suspend on that channel. `advance` moves both
 * clocks, takes the due sleepers off the list and signals them. A deadline counts from the steady
 * time at enrollment, so a test waits for the sleeper to appear before it advances.
 */
#include "support/manual_clock.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <thread>

#include "app/runtime.h"
#include "app/sync.h"

namespace kestrune::testing {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct ManualClock::Sleeper {
  std::chrono::steady_clock::time_point deadline;
  std::unique_ptr<Channel> channel;
};

// Takes a sleeper off the list however its wait ends (woken, stopped, cancelled).
// A sleeping coroutine can outlive a shared clock (its frame is destroyed with
// the run time, after the test dropped the clock): then there is nothing to do.
struct ManualClock::Forget {
  ManualClock* clock;
  std::shared_ptr<Sleeper> sleeper;
  std::weak_ptr<ManualClock> owner = clock->weak_from_this();
  // Fixed at construction, so the destructor can tell a clock never held by a shared_ptr (use the
  // raw pointer) from a shared one that is already gone (do nothing).
  bool shared = !owner.expired();
  ~Forget() {
    if (!shared) {
      clock->forget(sleeper);
    } else if (auto alive = owner.lock()) {
      alive->forget(sleeper);
    }
  }
};

ManualClock::ManualClock()
    : steady_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      system_(std::chrono::system_clock::now()) {}

ManualClock::~ManualClock() = default;

std::chrono::steady_clock::time_point ManualClock::steady_now() {
  std::lock_guard lk(mutex_);
  return steady_;
}

std::chrono::system_clock::time_point ManualClock::system_now() {
  std::lock_guard lk(mutex_);
  return system_;
}

std::shared_ptr<ManualClock::Sleeper> ManualClock::enroll(Duration d,
                                                          const asio::any_io_executor& ex) {
  std::lock_guard lk(mutex_);
  // Recorded before the check below, so zero and negative durations show up in `requested`
  // although nobody sleeps.
  requested_.push_back(d);
  if (d <= Duration::zero()) return nullptr;
  auto sleeper = std::make_shared<Sleeper>();
  sleeper->deadline = steady_ + d;
  // The one-slot buffer keeps a wake-up sent between enrolling and the start of the receive.
  sleeper->channel = std::make_unique<Channel>(ex, 1);
  sleepers_.push_back(sleeper);
  return sleeper;
}

void ManualClock::forget(const std::shared_ptr<Sleeper>& sleeper) {
  std::lock_guard lk(mutex_);
  std::erase(sleepers_, sleeper);
}

awaitable<void> ManualClock::wait(std::shared_ptr<Sleeper> sleeper) {
  // as_tuple hands a receive error back as a value, so it ends the wait without throwing.
  auto [ec] = co_await sleeper->channel->async_receive(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

awaitable<void> ManualClock::sleep(Duration d) {
  auto executor = co_await asio::this_coro::executor;
  auto sleeper = enroll(d, executor);
  if (!sleeper) co_return;
  Forget forget_on_exit{this, sleeper};
  co_await wait(sleeper);
}

awaitable<bool> ManualClock::sleep_or_stop(Duration d, StopReceiver& stop) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.value()) co_return true;
  auto executor = co_await asio::this_coro::executor;
  auto sleeper = enroll(d, executor);
  if (!sleeper) co_return stop.value();
  Forget forget_on_exit{this, sleeper};
  auto timer = wait(sleeper);
  auto stopped = stop.wait_stopped();
  auto result = co_await (std::move(timer) || std::move(stopped));
  // Index 0 is the timer, index 1 the stop signal.
  co_return result.index() == 1;
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lk(mutex_);
    steady_ += d;
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      // A deadline met exactly is due: a 500 ms sleep wakes on `advance(500ms)`.
      if ((*it)->deadline <= steady_) {
        due.push_back(*it);
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Signalled after the lock is released, because a woken sleeper takes the same mutex in
  // `forget`.
  for (auto& s : due) {
    if (s->channel) (void)s->channel->try_send(boost::system::error_code{});
  }
}

void ManualClock::set_system_time(std::chrono::system_clock::time_point t) {
  std::lock_guard lk(mutex_);
  // Wakes nobody, since deadlines are on the steady clock.
  system_ = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lk(mutex_);
  return sleepers_.size();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (sleepers() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look catches a sleeper that came during the final pause, and makes a zero timeout
  // still check once.
  return sleepers() >= n;
}

std::vector<Clock::Duration> ManualClock::requested() const {
  std::lock_guard lk(mutex_);
  return requested_;
}

}  // namespace kestrune::testing
