/*
 * Exercises the coroutine locks, the stop signal and the once-only cell by running tasks on a
 * runtime while the test thread steers them. Where a test needs a waiter, the test thread takes
 * the lock through its blocking form first, so the task has to queue. Results of spawned tasks
 * come back through atomic counters, which the test thread polls up to a limit. Those tasks
 * capture the test's locals by reference, so each counter is raised as a task's last step.
 */
#include "app/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <vector>

#include "app/runtime.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so every test starts with its own runtime. As a
// member, rt_ outlives the locals of the test body.
class SyncTest : public ::testing::Test {
 protected:
  template <class T>
  T run(awaitable<T> t) {
    return rt_.block_on(std::move(t));
  }
  Runtime rt_{4, 2};
};

TEST_F(SyncTest, WriterWaitsForReadersAndLaterReadersWaitForQueuedWriter) {
  AsyncRwLock lock;
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lk(m);
    order.push_back(std::move(s));
  };
  auto first_reader = lock.blocking_read();
  std::atomic<int> done = 0;
  rt_.spawn([&]() -> awaitable<void> {
    auto g = co_await lock.write();
    note("writer");
    // Raised after note(), so once the test thread reads 2 both entries are in `order` and it can
    // be read without taking `m`.
    ++done;
  });
  std::this_thread::sleep_for(20ms);  // let the writer queue up
  rt_.spawn([&]() -> awaitable<void> {
    auto g = co_await lock.read();
    note("late reader");
    ++done;
  });
  // Gives the late reader time to overtake; without this pause the zero below could simply mean
  // that it had not started yet.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done.load(), 0) << "nobody may overtake the first reader";
  first_reader.unlock();
  // Polls for at least 1 s (200 rounds of 5 ms) and stops as soon as both tasks are through.
  for (int i = 0; i < 200 && done.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(done.load(), 2);
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

TEST_F(SyncTest, MutexSerialisesManyTasks) {
  AsyncMutex mutex;
  int counter = 0;  // guarded by mutex only
  std::atomic<int> finished = 0;
  for (int i = 0; i < 50; ++i) {
    rt_.spawn([&]() -> awaitable<void> {
      for (int k = 0; k < 100; ++k) {
        auto g = co_await mutex.lock();
        int v = counter;
        // Suspends between the read and the write of `counter` with the lock held, so other tasks
        // get to run in the gap. If the mutex let one in, both would read the same value and one
        // increment would be lost.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        counter = v + 1;
      }
      // The guard of the last round is already gone here, as it lives inside the loop body.
      ++finished;
    });
  }
  for (int i = 0; i < 1000 && finished.load() < 50; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(finished.load(), 50);
  auto g = mutex.blocking_lock();
  // 50 tasks times 100 rounds; one lost update would leave less than 5000.
  EXPECT_EQ(counter, 5000);
}

TEST_F(SyncTest, CancelledWaiterLeavesTheQueueWithoutTakingTheLock) {
  using namespace asio::experimental::awaitable_operators;
  AsyncMutex mutex;
  auto held = mutex.blocking_lock();
  bool timed_out = rt_.block_on([&]() -> awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    // The operator runs both waits and cancels the loser. `held` keeps the mutex locked
    // throughout, so the timer wins and the variant holds index 1; index 0 would mean the lock was
    // granted.
    auto r = co_await (mutex.lock() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  });
  EXPECT_TRUE(timed_out);
  held.unlock();
  EXPECT_TRUE(mutex.try_lock().has_value()) << "the cancelled waiter must not own the lock";
}

TEST(SyncShutdown, AWaiterDestroyedWithItsRunTimeLeavesTheQueue) {
  AsyncRwLock lock;
  auto held = lock.blocking_write();
  bool resumed = false;
  {
    // Declared after `lock` and `held`, in an inner scope, so the context and its suspended
    // coroutine are destroyed while the lock is still held.
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          auto g = co_await lock.write();
          resumed = true;
        },
        asio::detached);
    // poll() runs what is ready on this thread and returns without waiting, so no sleep is needed
    // to know the coroutine has reached its wait.
    ctx.poll();  // the waiter queues up behind the held lock
  }              // ...and goes with its run time, never resumed
  EXPECT_FALSE(resumed);
  held.unlock();  // must not wake the destroyed waiter's channel
  EXPECT_TRUE(lock.try_write().has_value()) << "nobody holds the lock any more";
}

TEST_F(SyncTest, StopSignalWakesEveryReceiverAndNoWakeUpIsLost) {
  StopSender sender;
  std::atomic<int> woke = 0;
  for (int i = 0; i < 8; ++i) {
    // An invoked coroutine lambda must not capture: the closure dies before the frame.
    rt_.spawn([](StopReceiver rx, std::atomic<int>& w) -> awaitable<void> {
      co_await rx.wait_stopped();
      ++w;
    }(sender.subscribe(), woke));
  }
  // A set that happens before a receiver starts waiting is still seen.
  auto late = sender.subscribe();
  // No pause after spawning: some receivers may be waiting already and others not yet started, and
  // both kinds must wake.
  sender.set(true);
  for (int i = 0; i < 200 && woke.load() < 8; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(woke.load(), 8);
  EXPECT_TRUE(run(late.changed()));
}

TEST_F(SyncTest, StopSignalClosesWhenTheLastSenderGoes) {
  auto sender = std::make_unique<StopSender>();
  // Both senders live in unique_ptrs so that the test picks the moment each one dies. The copy
  // feeds the same receiver, which must stay open until the second is gone.
  auto copy = std::make_unique<StopSender>(*sender);
  auto rx = sender->subscribe();
  sender.reset();
  EXPECT_FALSE(rx.closed());
  copy.reset();
  EXPECT_TRUE(rx.closed());
  EXPECT_FALSE(run(rx.changed()));
}

// Every idle tick of a service is a sleep raced against its stop signal, and
// the stop wait loses that race: it must end quietly, and leave the receiver
// seeing the next set.
TEST_F(SyncTest, CancelledStopWaitEndsWithoutAnExceptionAndMissesNoLaterSet) {
  StopSender sender;
  auto rx = sender.subscribe();
  auto strand = asio::make_strand(rt_.io_context());
  asio::cancellation_signal signal;
  std::promise<std::pair<std::exception_ptr, bool>> ended;
  asio::co_spawn(strand, rx.changed(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool v) {
                   ended.set_value({e, v});
                 }));
  // Runs after the wait has started on the same strand.
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  auto [error, changed] = result.get();
  EXPECT_EQ(error, nullptr) << "a cancelled stop wait must not throw";
  EXPECT_FALSE(changed);

  // Each round lets the 1 ms sleep win and cancels another stop wait, then the same `rx` must
  // still report the set that follows.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(run(sleep_or_stop(1ms, rx)));
  sender.set(true);
  EXPECT_TRUE(run(rx.changed()));
}

TEST_F(SyncTest, SleepOrStopReturnsEarlyOnStop) {
  StopSender sender;
  auto rx = sender.subscribe();
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    sender.set(true);
  });
  bool stopped = run(sleep_or_stop(10s, rx));
  t.join();
  EXPECT_TRUE(stopped);
  // Far above the 20 ms until the set and well below the 10 s sleep, so a slow machine passes and
  // an ignored stop does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  StopSender idle;
  auto rx2 = idle.subscribe();
  EXPECT_FALSE(run(sleep_or_stop(1ms, rx2)));
}

TEST_F(SyncTest, OnceCellRunsTheInitialiserOnce) {
  OnceCell<int> cell;
  std::atomic<int> calls = 0;
  auto init = [&]() -> awaitable<std::optional<int>> {
    ++calls;
    // Keeps the first call unfinished for a while, so other tasks ask for the value during
    // initialisation and not just after it.
    co_await sleep_for(5ms);
    co_return 42;
  };
  std::atomic<int> seen = 0;
  for (int i = 0; i < 10; ++i) {
    rt_.spawn([&]() -> awaitable<void> {
      const int* v = co_await cell.get_or_init(init);
      if (v && *v == 42) ++seen;
    });
  }
  for (int i = 0; i < 200 && seen.load() < 10; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(seen.load(), 10);
  EXPECT_EQ(calls.load(), 1);
  // The cell already holds 42, so a later set is refused.
  EXPECT_FALSE(run(cell.set(7)));
}

}  // namespace
}  // namespace kestrune
