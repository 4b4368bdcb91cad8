#pragma once
// The asynchronous run time: one io_context run by a pool of worker threads,
// and a separate pool for blocking work (SQLite, file removal, waits on ports).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/awaitable.h"

namespace kestrune {

class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }
  [[nodiscard]] asio::io_context& io_context() { return io_; }
  [[nodiscard]] asio::thread_pool& blocking_pool() { return blocking_; }

  // Every task runs on a strand of its own: the branches of a race inside one
  // task (`a || b`) then never run on two workers at once, which Asio's
  // cancellation signals and I/O objects require. Separate tasks still run in
  // parallel.
  [[nodiscard]] asio::strand<asio::io_context::executor_type> task_executor() {
    return asio::make_strand(io_);
  }

  // Runs a coroutine as its own task; exceptions escaping it are logged and swallowed.
  void spawn(awaitable<void> task);
  // Same, for a callable returning awaitable<void>. The callable is kept alive
  // for the whole task, so a coroutine lambda may capture safely this way.
  template <class F>
  requires std::is_invocable_r_v<awaitable<void>, F>
  void spawn(F fn) { spawn(keep_alive(std::move(fn))); }

  // Runs a coroutine to completion from a thread outside the run time (tests,
  // start-up, exit) and returns its value; what it throws is rethrown here.
  // Only `wait_for` spawns and waits, so Asio's spawn and future machinery is
  // compiled once rather than for every result type in every caller.
  template <class T>
  T block_on(awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      wait_for(std::move(task));
    } else {
      std::optional<T> value;
      wait_for(store_result(std::move(task), value));
      return std::move(*value);
    }
  }
  // Same, for a callable returning an awaitable; it lives until its
  // coroutine is done, so a coroutine lambda may capture safely this way.
  template <class F>
  requires std::is_invocable_v<F>
  auto block_on(F fn) {
    using T = typename std::invoke_result_t<F>::value_type;
    if constexpr (std::is_void_v<T>) {
      wait_for(keep_alive(std::move(fn)));
    } else {
      std::optional<T> value;
      wait_for(store_call_result(std::move(fn), value));
      return std::move(*value);
    }
  }

  // Runs `fn` on the blocking pool and resumes the caller on its own executor.
  template <class F>
  awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    co_return co_await run_blocking_on(blocking_.get_executor(), std::move(fn));
  }

  template <class F>
  static awaitable<void> keep_alive(F fn) {
    co_await fn();
  }

  // Stops the worker threads (idempotent). Pending tasks are destroyed with
  // the run time, or earlier by `discard_pending`.
  void shutdown();

  // Stops the worker threads if still running, then destroys the tasks still
  // suspended in the run time and the blocking pool's queued jobs now, so
  // whatever they hold (a lock guard, a reference into a state) is released
  // while the states it points into still exist. Whoever destroys the states
  // before the run time, after the exit sequence has stopped the services,
  // calls this first. Timers and sockets may still be destroyed afterwards,
  // but Asio's channels cannot be used again, so a state still holding a
  // service's stop sender must not outlive this (stop the service first);
  // nothing may be started on the run time again.
  void discard_pending();

  template <class F>
  static awaitable<std::invoke_result_t<F>> run_blocking_on(asio::thread_pool::executor_type pool,
                                                            F fn);

 private:
  // Runs `task` on a strand of its own and waits for it on this thread.
  void wait_for(awaitable<void> task);

  // Named locals only: g++ 12 destroys temporaries inside a co_await
  // expression twice.
  template <class T>
  static awaitable<void> store_result(awaitable<T> task, std::optional<T>& value) {
    T result = co_await std::move(task);
    value.emplace(std::move(result));
  }
  template <class F, class T>
  static awaitable<void> store_call_result(F fn, std::optional<T>& value) {
    T result = co_await fn();
    value.emplace(std::move(result));
  }

  // The contexts' own shutdown, which destroys what is queued and suspended,
  // is not public on either.
  class Context : public asio::io_context {
   public:
    using asio::io_context::io_context;
    void discard_pending() { shutdown(); }
  };
  class BlockingPool : public asio::thread_pool {
   public:
    using asio::thread_pool::thread_pool;
    void discard_pending() { shutdown(); }
  };

  Context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

template <class F>
awaitable<std::invoke_result_t<F>> Runtime::run_blocking_on(asio::thread_pool::executor_type pool,
                                                            F fn) {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  // No capturing coroutine lambda here: g++ 12 destroys such captures twice.
  // The callable lives on the heap; the pool runs it and posts the waiting
  // coroutine's handler back to that coroutine's own executor.
  auto work = std::make_shared<F>(std::move(fn));
  std::optional<Stored> value;
  std::exception_ptr error;
  // Named locals only: g++ 12 destroys temporaries inside a co_await expression twice.
  auto initiation = [pool, work, &value, &error](auto handler) {
    asio::post(pool, [work, &value, &error, handler = std::move(handler)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          (*work)();
          value.emplace(true);
        } else {
          value.emplace((*work)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      // The callable (and what it holds) is released before the waiting
      // coroutine resumes, never after.
      work.reset();
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                         asio::use_awaitable);
  co_await std::move(op);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace kestrune
