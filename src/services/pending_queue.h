#pragma once
// A value behind a mutex that remembers a failed critical section. The three
// input queues (deep links, external inputs, front-end actions) keep working on
// a queue whose last holder failed half-way, but report it in their logs and
// treat the front end as not ready, so nothing is emitted from suspect state.

#include <exception>
#include <mutex>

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

}  // namespace kestrune::services
