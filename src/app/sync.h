#pragma once
// Asynchronous primitives shared by commands and services: a fair read-write
// lock and a mutex that suspend coroutines instead of threads, the stop signal
// every service loops on, a fill-once cell, and cancellable delays.
//
// All of them are safe to use from any thread. Waiting coroutines resume on
// their own executor; a waiter cancelled (for example by the loser side of an
// `||` race) leaves the queue without taking the lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/awaitable.h"

namespace kestrune {

namespace detail {
struct LockWaiter;
}

// Fair (FIFO) read-write lock: a waiting writer blocks later readers.
class AsyncRwLock {
 public:
  class ReadGuard;
  class WriteGuard;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  [[nodiscard]] awaitable<ReadGuard> read();
  [[nodiscard]] awaitable<WriteGuard> write();
  // For callers that are not coroutines (the main thread): block the thread.
  [[nodiscard]] ReadGuard blocking_read();
  [[nodiscard]] WriteGuard blocking_write();
  [[nodiscard]] std::optional<ReadGuard> try_read();
  [[nodiscard]] std::optional<WriteGuard> try_write();

 private:
  friend class ReadGuard;
  friend class WriteGuard;
  bool try_grant_locked(bool write);
  using Woken = std::vector<std::shared_ptr<detail::LockWaiter>>;
  void release(bool write);
  [[nodiscard]] Woken grant_waiters_locked();
  static void wake(const Woken& woken);
  void abandon(const std::shared_ptr<detail::LockWaiter>& waiter);
  awaitable<void> acquire(bool write);
  void blocking_acquire(bool write);

  std::mutex mutex_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<detail::LockWaiter>> queue_;
};

class AsyncRwLock::ReadGuard {
 public:
  ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&& o) noexcept;
  ~ReadGuard() { unlock(); }
  void unlock();

 private:
  friend class AsyncRwLock;
  explicit ReadGuard(AsyncRwLock* l) : lock_(l) {}
  AsyncRwLock* lock_;
};

class AsyncRwLock::WriteGuard {
 public:
  WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&& o) noexcept;
  ~WriteGuard() { unlock(); }
  void unlock();

 private:
  friend class AsyncRwLock;
  explicit WriteGuard(AsyncRwLock* l) : lock_(l) {}
  AsyncRwLock* lock_;
};

// Fair mutual exclusion for coroutines.
class AsyncMutex {
 public:
  using Guard = AsyncRwLock::WriteGuard;
  [[nodiscard]] awaitable<Guard> lock() { return lock_.write(); }
  [[nodiscard]] Guard blocking_lock() { return lock_.blocking_write(); }
  [[nodiscard]] std::optional<Guard> try_lock() { return lock_.try_write(); }

 private:
  AsyncRwLock lock_;
};

// A value behind an AsyncRwLock. Readers get a const reference for the guard's lifetime.
template <class T>
class RwProtected {
 public:
  template <class... Args>
  explicit RwProtected(Args&&... args) : value_(std::forward<Args>(args)...) {}

  template <class Guard, class Ref>
  class Locked {
   public:
    Locked(Guard g, Ref v) : guard_(std::move(g)), value_(&v) {}
    Ref operator*() const { return *value_; }
    auto* operator->() const { return value_; }

   private:
    Guard guard_;
    std::remove_reference_t<Ref>* value_;
  };
  using ReadLocked = Locked<AsyncRwLock::ReadGuard, const T&>;
  using WriteLocked = Locked<AsyncRwLock::WriteGuard, T&>;

  awaitable<ReadLocked> read() { co_return ReadLocked(co_await lock_.read(), value_); }
  awaitable<WriteLocked> write() { co_return WriteLocked(co_await lock_.write(), value_); }
  ReadLocked blocking_read() { return ReadLocked(lock_.blocking_read(), value_); }
  WriteLocked blocking_write() { return WriteLocked(lock_.blocking_write(), value_); }

 private:
  AsyncRwLock lock_;
  T value_;
};

// ---------------------------------------------------------------------------
// Stop signal: a one-value watch cell. Every set() wakes every receiver; the
// cell closes when the last sender is gone, which also wakes receivers.

namespace detail {
struct WatchState;
}

class StopReceiver {
 public:
  StopReceiver(const StopReceiver&);
  StopReceiver& operator=(const StopReceiver&);
  StopReceiver(StopReceiver&&) noexcept;
  StopReceiver& operator=(StopReceiver&&) noexcept;
  ~StopReceiver();

  // Current value (true = stop requested).
  [[nodiscard]] bool value() const;
  // True once every sender is gone.
  [[nodiscard]] bool closed() const;
  // Waits for the next set() since this receiver last looked. False when the
  // cell closed without a new value, or when the wait was cancelled.
  [[nodiscard]] awaitable<bool> changed();
  // Waits until the value is true or the cell closes (or the wait is cancelled).
  [[nodiscard]] awaitable<void> wait_stopped();

 private:
  friend class StopSender;
  explicit StopReceiver(std::shared_ptr<detail::WatchState> s);
  std::shared_ptr<detail::WatchState> state_;
  std::uint64_t seen_ = 0;
};

class StopSender {
 public:
  StopSender();
  StopSender(const StopSender&);
  StopSender& operator=(const StopSender&);
  StopSender(StopSender&&) noexcept;
  StopSender& operator=(StopSender&&) noexcept;
  ~StopSender();

  void set(bool stop = true);
  [[nodiscard]] bool value() const;
  [[nodiscard]] StopReceiver subscribe() const;

 private:
  void drop();
  std::shared_ptr<detail::WatchState> state_;
};

// ---------------------------------------------------------------------------
// Delays.

// Sleeps for `d` (cancellable by the caller's cancellation slot).
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);
// Sleeps for `d` unless the stop signal fires first. Returns true when stopped.
awaitable<bool> sleep_or_stop(std::chrono::steady_clock::duration d, StopReceiver& stop);

// ---------------------------------------------------------------------------
// Fill-once cell: the first initialiser holds the only permit; later callers
// wait for it and then see the value.
template <class T>
class OnceCell {
 public:
  [[nodiscard]] const T* get() const {
    return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

  // Stores `v` if the cell is empty. Returns false when it was already filled.
  awaitable<bool> set(T v) {
    auto guard = co_await permit_.lock();
    if (filled_.load(std::memory_order_acquire)) co_return false;
    value_.emplace(std::move(v));
    filled_.store(true, std::memory_order_release);
    co_return true;
  }

  // Runs `init` (an awaitable-returning callable yielding std::optional<T> or
  // an expected-like type) when empty; holds the permit while it runs.
  template <class F>
  awaitable<const T*> get_or_init(F init) {
    if (auto* v = get()) co_return v;
    auto guard = co_await permit_.lock();
    if (!filled_.load(std::memory_order_acquire)) {
      auto made = co_await init();
      if (!made) co_return nullptr;
      value_.emplace(std::move(*made));
      filled_.store(true, std::memory_order_release);
    }
    co_return &*value_;
  }

 private:
  AsyncMutex permit_;
  std::optional<T> value_;
  std::atomic<bool> filled_{false};
};

}  // namespace kestrune
