#pragma once
// Keep-awake: while downloads run (and the user wants it) the program holds an
// inhibition request of the XDG desktop portal (org.freedesktop.portal.Inhibit,
// flags 4 = suspend) on one shared session-bus connection. Logs under the
// statistics service's target.
//
//   auto held = co_await keep_awake_acquire(portal, runtime);   // Inhibit + wait for Response
//   co_await keep_awake_release(portal, runtime, std::move(*held));  // Request.Close

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/awaitable.h"

namespace kestrune::services::power {

inline constexpr std::string_view kKeepAwakeBackend = "linux-xdg-inhibit-portal";
inline constexpr std::string_view kInhibitReason = "Active downloads in progress";
inline constexpr unsigned kInhibitSuspendFlag = 4;
// The portal may never answer; no wait on it may hold the statistics loop longer.
inline constexpr std::chrono::milliseconds kPortalCallTimeout{10000};

// The held inhibition: the request object the Inhibit call created.
struct KeepAwakeAssertion {
  std::string request_path;
};

// "XDG inhibit portal {stage} failed: {detail}"
using KeepAwakeError = std::string;
[[nodiscard]] KeepAwakeError keep_awake_error(std::string_view stage, std::string_view detail);

// The shared connection for portal calls: opened on first use and kept. An
// empty address means the session bus; tests give a private bus's address.
class KeepAwakePortal {
 public:
  explicit KeepAwakePortal(std::string bus_address = {},
                           std::chrono::milliseconds call_timeout = kPortalCallTimeout);
  ~KeepAwakePortal();
  KeepAwakePortal(const KeepAwakePortal&) = delete;
  KeepAwakePortal& operator=(const KeepAwakePortal&) = delete;

  // Blocking; run on the blocking pool.
  [[nodiscard]] std::expected<KeepAwakeAssertion, KeepAwakeError> acquire_blocking();
  [[nodiscard]] std::expected<void, KeepAwakeError> release_blocking(KeepAwakeAssertion assertion);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process's portal on the session bus.
[[nodiscard]] std::shared_ptr<KeepAwakePortal> session_keep_awake_portal();

// Managed state that replaces the session portal (tests).
struct KeepAwakePortalState {
  std::shared_ptr<KeepAwakePortal> portal;
};

[[nodiscard]] awaitable<std::expected<KeepAwakeAssertion, KeepAwakeError>> keep_awake_acquire(
    KeepAwakePortal& portal, Runtime& runtime);
[[nodiscard]] awaitable<std::expected<void, KeepAwakeError>> keep_awake_release(
    KeepAwakePortal& portal, Runtime& runtime, KeepAwakeAssertion assertion);

}  // namespace kestrune::services::power
