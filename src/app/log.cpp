/*
 * Passes log records to three replaceable functions: a level check, a sink and a flush. Until
 * others are installed, records up to Info go to standard error. The pointers are atomics, so
 * logging threads read them without a lock while a set-up call swaps them.
 */
#include "app/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kestrune::log {

namespace {

void stderr_sink(Level level, std::string_view target, std::string_view message, Fields&& fields) {
  static std::mutex mutex;
  static constexpr const char* kNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  // One record takes several fprintf calls; the lock keeps records from different threads from
  // mixing within a line.
  std::lock_guard lk(mutex);
  std::fprintf(stderr, "[%s][%.*s] %.*s", kNames[static_cast<int>(level)],
               static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()),
               message.data());
  for (const auto& f : fields) std::fprintf(stderr, " %s=%s", f.key.c_str(), f.value.c_str());
  std::fputc('\n', stderr);
}

bool default_enabled(Level level, std::string_view) {
  // Severity falls as the number rises: Error (1) passes, Debug (4) does not.
  return level <= Level::Info;
}

void stderr_flush() {
  std::fflush(stderr);
}

std::atomic<Sink> g_sink{&stderr_sink};
std::atomic<EnabledFn> g_enabled{&default_enabled};
std::atomic<FlushFn> g_flush{&stderr_flush};

}  // namespace

bool enabled(Level level, std::string_view target) {
  return g_enabled.load(std::memory_order_acquire)(level, target);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  g_sink.load(std::memory_order_acquire)(level, target, message, std::move(fields));
}

void install_sink(Sink sink, EnabledFn enabled_fn, FlushFn flush_fn) {
  // A null argument restores the default. The three stores are separate, so a record logged
  // meanwhile may pass the new check and still reach the old sink.
  g_enabled.store(enabled_fn ? enabled_fn : &default_enabled, std::memory_order_release);
  g_sink.store(sink ? sink : &stderr_sink, std::memory_order_release);
  g_flush.store(flush_fn ? flush_fn : &stderr_flush, std::memory_order_release);
}

void flush() {
  g_flush.load(std::memory_order_acquire)();
}

}  // namespace kestrune::log
