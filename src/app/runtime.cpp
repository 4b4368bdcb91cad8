#include "app/runtime.h"

#include <algorithm>

#include "app/log.h"

namespace kestrune {

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking_threads)) {
  unsigned n = worker_threads != 0 ? worker_threads
                                   : std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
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

}  // namespace kestrune
