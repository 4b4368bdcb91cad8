#include "app/sync.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <vector>

#include "app/runtime.h"

namespace kestrune {

namespace {
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}

namespace detail {

// One queued acquirer: either a coroutine (channel) or a blocked thread (promise).
struct LockWaiter {
  bool write = false;
  bool granted = false;
  std::shared_ptr<Channel> channel;
  std::promise<void> promise;

  void wake() {
    if (channel) {
      channel->try_send(boost::system::error_code{});
    } else {
      promise.set_value();
    }
  }
};

}  // namespace detail

// --- AsyncRwLock -------------------------------------------------------------

bool AsyncRwLock::try_grant_locked(bool write) {
  if (write) {
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
  } else {
    if (writer_) return false;
    ++readers_;
  }
  return true;
}

AsyncRwLock::Woken AsyncRwLock::grant_waiters_locked() {
  Woken woken;
  while (!queue_.empty()) {
    auto& front = queue_.front();
    if (!try_grant_locked(front->write)) break;
    front->granted = true;
    woken.push_back(std::move(front));
    queue_.pop_front();
  }
  return woken;
}

// Waking happens outside the mutex: a wake-up posted while the run time shuts
// down destroys the waiting coroutine at once, and its frame takes the mutex
// again to leave the queue (below).
void AsyncRwLock::wake(const Woken& woken) {
  for (const auto& w : woken) w->wake();
}

void AsyncRwLock::release(bool write) {
  Woken woken;
  {
    std::lock_guard lk(mutex_);
    if (write) {
      writer_ = false;
    } else {
      --readers_;
    }
    woken = grant_waiters_locked();
  }
  wake(woken);
}

void AsyncRwLock::abandon(const std::shared_ptr<detail::LockWaiter>& waiter) {
  Woken woken;
  {
    std::lock_guard lk(mutex_);
    if (waiter->granted) {
      // Granted, but nobody will ever hold it: give it back.
      if (waiter->write) {
        writer_ = false;
      } else {
        --readers_;
      }
    } else {
      std::erase(queue_, waiter);
    }
    // Our leaving may unblock readers queued behind a waiting writer.
    woken = grant_waiters_locked();
  }
  wake(woken);
}

awaitable<void> AsyncRwLock::acquire(bool write) {
  auto waiter = std::make_shared<detail::LockWaiter>();
  {
    std::lock_guard lk(mutex_);
    // FIFO: never overtake someone already waiting.
    if (queue_.empty() && try_grant_locked(write)) co_return;
    waiter->write = write;
    waiter->channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    queue_.push_back(waiter);
  }
  // A coroutine destroyed while it waits (the run time shutting down) never
  // comes back from the receive: leave the queue on the way out, so that a
  // later release does not wake a channel whose service is gone.
  struct Leave {
    AsyncRwLock* lock;
    std::shared_ptr<detail::LockWaiter> waiter;
    ~Leave() {
      if (waiter) lock->abandon(waiter);
    }
  } leave{this, waiter};
  auto [ec] = co_await waiter->channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    leave.waiter.reset();
    co_return;
  }
  // Cancelled while waiting: leave the queue, or give back a grant that raced in.
  throw boost::system::system_error(ec);
}

void AsyncRwLock::blocking_acquire(bool write) {
  auto waiter = std::make_shared<detail::LockWaiter>();
  std::future<void> granted;
  {
    std::lock_guard lk(mutex_);
    if (queue_.empty() && try_grant_locked(write)) return;
    waiter->write = write;
    granted = waiter->promise.get_future();
    queue_.push_back(waiter);
  }
  granted.wait();
}

awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_await acquire(false);
  co_return ReadGuard(this);
}

awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_await acquire(true);
  co_return WriteGuard(this);
}

AsyncRwLock::ReadGuard AsyncRwLock::blocking_read() {
  blocking_acquire(false);
  return ReadGuard(this);
}

AsyncRwLock::WriteGuard AsyncRwLock::blocking_write() {
  blocking_acquire(true);
  return WriteGuard(this);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lk(mutex_);
  if (queue_.empty() && try_grant_locked(false)) return ReadGuard(this);
  return std::nullopt;
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lk(mutex_);
  if (queue_.empty() && try_grant_locked(true)) return WriteGuard(this);
  return std::nullopt;
}

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    lock_ = std::exchange(o.lock_, nullptr);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() {
  if (auto* l = std::exchange(lock_, nullptr)) l->release(false);
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    lock_ = std::exchange(o.lock_, nullptr);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() {
  if (auto* l = std::exchange(lock_, nullptr)) l->release(true);
}

// --- stop signal -------------------------------------------------------------

namespace detail {

struct WatchState {
  std::mutex mutex;
  bool value = false;
  std::uint64_t version = 0;
  int senders = 0;
  std::vector<std::shared_ptr<Channel>> waiters;

  void wake_all_locked() {
    for (auto& ch : waiters) ch->try_send(boost::system::error_code{});
    waiters.clear();
  }
};

}  // namespace detail

StopSender::StopSender() : state_(std::make_shared<detail::WatchState>()) {
  state_->senders = 1;
}

StopSender::StopSender(const StopSender& o) : state_(o.state_) {
  if (state_) {
    std::lock_guard lk(state_->mutex);
    ++state_->senders;
  }
}

StopSender& StopSender::operator=(const StopSender& o) {
  if (this != &o) {
    drop();
    state_ = o.state_;
    if (state_) {
      std::lock_guard lk(state_->mutex);
      ++state_->senders;
    }
  }
  return *this;
}

StopSender::StopSender(StopSender&& o) noexcept : state_(std::move(o.state_)) {}

StopSender& StopSender::operator=(StopSender&& o) noexcept {
  if (this != &o) {
    drop();
    state_ = std::move(o.state_);
  }
  return *this;
}

StopSender::~StopSender() {
  drop();
}

void StopSender::drop() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mutex);
    if (--state_->senders == 0) state_->wake_all_locked();
  }
  state_.reset();
}

void StopSender::set(bool stop) {
  std::lock_guard lk(state_->mutex);
  state_->value = stop;
  ++state_->version;
  state_->wake_all_locked();
}

bool StopSender::value() const {
  std::lock_guard lk(state_->mutex);
  return state_->value;
}

StopReceiver StopSender::subscribe() const {
  StopReceiver r(state_);
  std::lock_guard lk(state_->mutex);
  r.seen_ = state_->version;
  return r;
}

StopReceiver::StopReceiver(std::shared_ptr<detail::WatchState> s) : state_(std::move(s)) {}
StopReceiver::StopReceiver(const StopReceiver&) = default;
StopReceiver& StopReceiver::operator=(const StopReceiver&) = default;
StopReceiver::StopReceiver(StopReceiver&&) noexcept = default;
StopReceiver& StopReceiver::operator=(StopReceiver&&) noexcept = default;
StopReceiver::~StopReceiver() = default;

bool StopReceiver::value() const {
  std::lock_guard lk(state_->mutex);
  return state_->value;
}

bool StopReceiver::closed() const {
  std::lock_guard lk(state_->mutex);
  return state_->senders == 0;
}

awaitable<bool> StopReceiver::changed() {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lk(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      co_return true;
    }
    if (state_->senders == 0) co_return false;
    ch = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    state_->waiters.push_back(ch);
  }
  auto [ec] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lk(state_->mutex);
  if (ec) {
    // Cancelled, nearly always because the wait lost a race (a timer or a read
    // that came first): the race drops what the loser gives back, and an idle
    // program loses one every few seconds, where an exception cost more than
    // the tick that caused it.
    std::erase(state_->waiters, ch);
    co_return false;
  }
  if (state_->version != seen_) {
    seen_ = state_->version;
    co_return true;
  }
  co_return false;
}

awaitable<void> StopReceiver::wait_stopped() {
  for (;;) {
    if (value()) co_return;
    // Keep co_await out of conditions: g++ 12 miscompiles that form.
    const bool changed_value = co_await changed();
    if (!changed_value) co_return;
  }
}

// --- delays ------------------------------------------------------------------

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<bool> sleep_or_stop(std::chrono::steady_clock::duration d, StopReceiver& stop) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.value()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto result = co_await (timer.async_wait(asio::use_awaitable) || stop.wait_stopped());
  co_return result.index() == 1;
}

}  // namespace kestrune
