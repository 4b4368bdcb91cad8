#pragma once
// A clock the test steps by hand. Sleepers wake when `advance` moves the time
// past their deadline (or when their stop signal is set), never on their own.
//
//   auto clock = std::make_shared<testing::ManualClock>();
//   app_->emplace<ClockState>(ClockState{clock});
//   ASSERT_TRUE(clock->wait_for_sleepers(1));   // the service sits in its wait
//   clock->advance(std::chrono::milliseconds(500));

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "app/clock.h"

namespace kestrune::testing {

class ManualClock final : public Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  ManualClock();
  ~ManualClock() override;

  std::chrono::steady_clock::time_point steady_now() override;
  std::chrono::system_clock::time_point system_now() override;
  awaitable<void> sleep(Duration d) override;
  awaitable<bool> sleep_or_stop(Duration d, StopReceiver& stop) override;

  // Moves both clocks forward and wakes every sleeper whose deadline passed.
  void advance(Duration d);
  void set_system_time(std::chrono::system_clock::time_point t);
  // Sleepers waiting now.
  [[nodiscard]] std::size_t sleepers() const;
  // Waits (really, bounded) until at least `n` sleepers wait.
  [[nodiscard]] bool wait_for_sleepers(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The durations asked for, in order (every sleep, woken or not).
  [[nodiscard]] std::vector<Duration> requested() const;

  struct Sleeper;
  struct Forget;

 private:
  awaitable<void> wait(std::shared_ptr<Sleeper> sleeper);
  std::shared_ptr<Sleeper> enroll(Duration d, const asio::any_io_executor& ex);
  void forget(const std::shared_ptr<Sleeper>& sleeper);

  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point steady_;
  std::chrono::system_clock::time_point system_;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
  std::vector<Duration> requested_;
};

}  // namespace kestrune::testing
