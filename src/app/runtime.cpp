#include "app/runtime.h"

#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <latch>
#include <memory>

#include "app/log.h"
#include "app/thread_name.h"

namespace kestrune {

namespace {

// Names of the run time's threads (the kernel keeps 15 bytes).
constexpr const char* kWorkerThreadName = "rt-worker";
constexpr const char* kBlockingThreadName = "rt-blocking";

}  // namespace

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking_threads)) {
  unsigned n = worker_threads != 0 ? worker_threads
                                   : std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      name_current_thread(kWorkerThreadName);
      io_.run();
    });
  }
  // The pool starts its threads itself and offers no hook to name them: one
  // job per thread names it, and each job waits for all the others, so no
  // thread can take two of them. The latch is shared: a job may still be
  // leaving its wait when the constructor returns.
  const unsigned pooled = std::max(1u, blocking_threads);
  auto named = std::make_shared<std::latch>(pooled);
  for (unsigned i = 0; i < pooled; ++i) {
    asio::post(blocking_, [named] {
      name_current_thread(kBlockingThreadName);
      named->arrive_and_wait();
    });
  }
  named->wait();
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::spawn(awaitable<void> task) {
  asio::co_spawn(task_executor(), std::move(task), [](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log::error("kestrune_lib::runtime", "runtime:task-failed", {{"error", e.what()}});
    } catch (...) {
      log::error("kestrune_lib::runtime", "runtime:task-failed", {{"error", "unknown"}});
    }
  });
}

void Runtime::wait_for(awaitable<void> task) {
  asio::co_spawn(task_executor(), std::move(task), asio::use_future).get();
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

void Runtime::discard_pending() {
  shutdown();
  io_.discard_pending();
  blocking_.discard_pending();
}

}  // namespace kestrune
