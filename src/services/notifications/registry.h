#pragma once
// LinuxNotificationRegistry: the managed state behind desktop notifications.
// It owns the one session-bus connection (through NotificationBus) and keeps
// the handles of recently shown notifications, at most 32 and for 120 seconds,
// so a click on one of them can bring the main window forward.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "services/notifications/bus.h"

namespace kestrune::notifications {

inline constexpr std::size_t kRetentionLimit = 32;
inline constexpr std::chrono::seconds kRetentionTtl{120};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
[[nodiscard]] MonotonicClock steady_clock_now();

// What registering one handle did.
struct RegistryInsert {
  std::size_t registry_size = 0;
  std::size_t pruned_expired = 0;
  std::size_t dropped_over_limit = 0;
};

class LinuxNotificationRegistry {
 public:
  // Without a bus factory the session bus is opened on first use.
  using BusFactory = std::function<std::unique_ptr<NotificationBus>(NotificationBusEvents)>;
  explicit LinuxNotificationRegistry(MonotonicClock clock = steady_clock_now(),
                                     BusFactory bus_factory = {});
  ~LinuxNotificationRegistry();
  LinuxNotificationRegistry(const LinuxNotificationRegistry&) = delete;
  LinuxNotificationRegistry& operator=(const LinuxNotificationRegistry&) = delete;

  // Drops handles 120 s old or older, appends this one, then drops the oldest
  // beyond 32. The lock is held for these steps only.
  RegistryInsert insert(NotificationHandle handle);
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool holds(std::uint32_t id) const;

  // The shared bus, created on first use.
  [[nodiscard]] NotificationBus& bus();

  // What a click on one of our notifications does (setup: bring "main" forward).
  void set_activation(std::function<void()> activate);

  // Signal handlers (the bus's thread). Ids of other programs' notifications are ignored.
  void on_action_invoked(std::uint32_t id, const std::string& action);
  void on_closed(std::uint32_t id, std::uint32_t reason);

 private:
  struct Entry {
    NotificationHandle handle;
    std::chrono::steady_clock::time_point inserted;
  };
  MonotonicClock clock_;
  BusFactory bus_factory_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::function<void()> activate_;
  std::once_flag bus_once_;
  // Last: the bus (and its signal thread) goes first.
  std::unique_ptr<NotificationBus> bus_;
};

}  // namespace kestrune::notifications
