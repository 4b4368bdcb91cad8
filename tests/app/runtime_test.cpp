#include "app/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/sync.h"
#include "app/thread_name.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// One branch of a race: stays inside for a while without suspending and notes
// whether the other branch was inside at the same time.
awaitable<void> occupy(std::atomic<int>& inside, std::atomic<bool>& overlapped) {
  // Suspend first, so both branches are queued before either runs on.
  const auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  if (++inside > 1) overlapped = true;
  std::this_thread::sleep_for(20ms);
  if (inside.load() > 1) overlapped = true;
  --inside;
  co_return;
}

// Cancellation signals and I/O objects of one task are not thread-safe, so the
// branches of a race (`a || b`, `a && b`) must never run on two workers at once.
TEST(RuntimeTest, BranchesOfOneTaskNeverRunConcurrently) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(4, 1);
  struct Probe {
    std::atomic<int> inside = 0;
    std::atomic<bool> overlapped = false;
  };
  Probe probes[3];
  std::atomic<int> finished = 0;
  for (auto& p : probes) {
    rt.spawn([&]() -> awaitable<void> {
      co_await (occupy(p.inside, p.overlapped) && occupy(p.inside, p.overlapped));
      ++finished;
    });
  }
  std::atomic<int> inside_b = 0;
  std::atomic<bool> overlapped_b = false;
  rt.block_on([&]() -> awaitable<void> {
    co_await (occupy(inside_b, overlapped_b) && occupy(inside_b, overlapped_b));
  });
  for (int i = 0; i < 400 && finished.load() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished.load(), 3);
  for (const auto& p : probes)
    EXPECT_FALSE(p.overlapped.load()) << "spawned task ran its branches in parallel";
  EXPECT_FALSE(overlapped_b.load()) << "block_on task ran its branches in parallel";
}

// Threads carry their role's name; every thread of the blocking pool is named,
// not only the ones that happened to run a job first.
TEST(RuntimeTest, ThreadsAreNamedByRole) {
  Runtime rt(2, 3);
  EXPECT_EQ(rt.block_on([]() -> awaitable<std::string> { co_return current_thread_name(); }),
            "rt-worker");
  struct Seen {
    std::mutex mutex;
    std::set<std::string> names;
    std::set<std::thread::id> ids;
  } seen;
  auto arrived = std::make_shared<std::latch>(3);
  std::vector<std::future<void>> jobs;
  for (int i = 0; i < 3; ++i) {
    jobs.push_back(asio::post(rt.blocking_pool(), std::packaged_task<void()>([&seen, arrived] {
                                {
                                  std::lock_guard lock(seen.mutex);
                                  seen.names.insert(current_thread_name());
                                  seen.ids.insert(std::this_thread::get_id());
                                }
                                // Three at once: each runs on a thread of its own.
                                arrived->arrive_and_wait();
                              })));
  }
  for (auto& j : jobs) j.get();
  EXPECT_EQ(seen.ids.size(), 3u);
  EXPECT_EQ(seen.names, std::set<std::string>{"rt-blocking"});
}

TEST(RuntimeTest, SeparateTasksStillRunInParallel) {
  Runtime rt(4, 1);
  std::atomic<int> inside = 0;
  std::atomic<int> peak = 0;
  std::atomic<int> finished = 0;
  for (int i = 0; i < 4; ++i) {
    rt.spawn([&]() -> awaitable<void> {
      const int now = ++inside;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      std::this_thread::sleep_for(30ms);
      --inside;
      ++finished;
      co_return;
    });
  }
  for (int i = 0; i < 400 && finished.load() < 4; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished.load(), 4);
  EXPECT_GT(peak.load(), 1);
}

// A task still suspended when the run time stops may hold a guard into a state
// (the history database's lock); whoever destroys the states first must be
// able to end such tasks while the states exist, not later with the run time.
TEST(RuntimeTest, DiscardPendingEndsSuspendedTasksAndReleasesWhatTheyHold) {
  AsyncRwLock lock;
  Runtime rt(2, 1);
  std::promise<void> holding;
  auto held = holding.get_future();
  rt.spawn([&]() -> awaitable<void> {
    auto guard = co_await lock.write();
    holding.set_value();
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
  });
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready);

  rt.shutdown();
  EXPECT_FALSE(lock.try_write().has_value()) << "stopping the threads alone ends no task";
  rt.discard_pending();
  EXPECT_TRUE(lock.try_write().has_value());
  rt.discard_pending();  // idempotent, and the destructor after it too
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// A blocking job whose captures own memory (std::string, shared_ptr) must be
// destroyed exactly once; g++ 12 once freed such captures twice.
awaitable<std::unique_ptr<int>> boxed(int v) {
  co_return std::make_unique<int>(v);
}
awaitable<int> refuse() {
  throw std::runtime_error("refused");
  co_return 0;
}

// block_on waits for the task on a strand of its own and hands back what it
// returned or threw, for an awaitable and for a callable alike.
TEST(RuntimeTest, BlockOnReturnsValuesAndRethrowsWhatTheTaskThrew) {
  Runtime rt(2, 1);
  EXPECT_EQ(*rt.block_on(boxed(7)), 7);
  EXPECT_THROW(rt.block_on(refuse()), std::runtime_error);
  // A capturing coroutine lambda is kept alive until its coroutine ends.
  auto owned = std::make_shared<std::string>("kept");
  EXPECT_EQ(rt.block_on([owned]() -> awaitable<std::string> {
    const auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    co_return *owned + " alive";
  }),
            "kept alive");
  bool ran = false;
  rt.block_on([&]() -> awaitable<void> {
    ran = true;
    co_return;
  });
  EXPECT_TRUE(ran);
  EXPECT_THROW(rt.block_on([]() -> awaitable<void> {
    throw std::logic_error("from a void task");
    co_return;
  }),
               std::logic_error);
}

TEST(RuntimeBlockingTest, RunsOnThePoolAndReturnsOwnedValues) {
  Runtime rt(2, 2);
  auto owned = std::make_shared<std::string>("history.db");
  std::string text(100, 'x');
  auto result = rt.block_on([&]() -> awaitable<std::string> {
    auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    // Callables are named locals: g++ 12 destroys temporaries inside a co_await twice.
    auto job = [owned, text, &ran_on]() {
      ran_on = std::this_thread::get_id();
      return *owned + ":" + std::to_string(text.size());
    };
    std::string out = co_await rt.run_blocking(std::move(job));
    EXPECT_NE(ran_on, caller);
    auto touch = [owned]() { (void)owned; };
    co_await rt.run_blocking(std::move(touch));
    co_return out;
  });
  EXPECT_EQ(result, "history.db:100");
  EXPECT_EQ(owned.use_count(), 1);
}

TEST(RuntimeBlockingTest, PassesExceptionsBack) {
  Runtime rt(1, 1);
  bool caught = rt.block_on([&]() -> awaitable<bool> {
    try {
      auto job = [msg = std::string("boom")]() -> int { throw std::runtime_error(msg); };
      co_await rt.run_blocking(std::move(job));
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) == "boom";
    }
    co_return false;
  });
  EXPECT_TRUE(caught);
}

}  // namespace
}  // namespace kestrune
