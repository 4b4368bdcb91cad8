#pragma once
// A value behind a mutex that remembers a failed critical section. The three
// input queues (deep links, external inputs, front-end actions) keep working on
// a queue whose last holder failed half-way, but report it in their logs and
// treat the front end as not ready, so nothing is emitted from suspect state.

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "app/app.h"

namespace kestrune::services {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      // An exception leaving the locked section may have left the value half-updated.
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    [[nodiscard]] T& operator*() { return owner_->value_; }
    [[nodiscard]] T* operator->() { return &owner_->value_; }
    // True when an earlier holder failed inside its critical section.
    [[nodiscard]] bool poisoned() const { return was_poisoned_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner),
          lock_(owner->mutex_),
          exceptions_(std::uncaught_exceptions()),
          was_poisoned_(owner->poisoned_) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool was_poisoned_;
  };

  PoisonMutex() = default;
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Takes the lock whether or not it is poisoned; the guard tells which.
  [[nodiscard]] Guard lock() { return Guard(this); }

  // For tests: marks the queue as if a holder had failed.
  void poison_for_test() {
    std::lock_guard lk(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

// What the three input queues hold: the items waiting for the page, whether
// the page has drained the queue since its web view was created, and the
// silent flag (or-ed over what was queued; unused by the front-end actions).
template <class Item>
struct PendingQueue {
  std::vector<Item> pending;
  bool frontend_ready = false;
  bool silent = false;
};

template <class Item>
struct TakenItems {
  std::vector<Item> items;
  bool silent = false;
};

// The page takes the queue: everything pending, the silent flag (cleared),
// and the page counts as ready from now on.
template <class Item>
[[nodiscard]] TakenItems<Item> take_pending_items(PoisonMutex<PendingQueue<Item>>& queue) {
  auto guard = queue.lock();
  TakenItems<Item> taken{std::exchange(guard->pending, {}), guard->silent};
  guard->frontend_ready = true;
  guard->silent = false;
  return taken;
}

// The page is gone or being rebuilt: items queue again until it takes them.
template <class State>
void mark_queue_unready(App& app) {
  if (auto* queue = app.state<State>()) {
    auto guard = queue->lock();
    guard->frontend_ready = false;
  }
}

// Whether the page is ready to receive items directly (false when poisoned).
template <class Item>
[[nodiscard]] bool queue_frontend_ready(PoisonMutex<PendingQueue<Item>>& queue) {
  auto guard = queue.lock();
  return !guard.poisoned() && guard->frontend_ready;
}

// The silent flag without taking anything; false when poisoned.
template <class Item>
[[nodiscard]] bool peek_queue_silent(PoisonMutex<PendingQueue<Item>>& queue) {
  auto guard = queue.lock();
  return guard.poisoned() ? false : guard->silent;
}

}  // namespace kestrune::services
