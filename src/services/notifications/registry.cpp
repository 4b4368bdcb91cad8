/*
 * Remembers which notification ids this program sent, so that signals from the bus can be narrowed
 * down to them. One mutex guards the entries and the activation callback; the bus is made
 * separately under a once flag, with its signal callbacks bound to this object. A click thus
 * travels from the bus callback through an id lookup to the stored callback, which runs only after
 * the lock is released.
 */
#include "services/notifications/registry.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/log.h"

namespace kestrune::notifications {

namespace {
constexpr std::string_view kRegistryLogTarget = "kestrune_lib::services::notification";
}  // namespace

MonotonicClock steady_clock_now() {
  return [] { return std::chrono::steady_clock::now(); };
}

LinuxNotificationRegistry::LinuxNotificationRegistry(MonotonicClock clock, BusFactory bus_factory)
    : clock_(std::move(clock)), bus_factory_(std::move(bus_factory)) {}

LinuxNotificationRegistry::~LinuxNotificationRegistry() = default;

RegistryInsert LinuxNotificationRegistry::insert(NotificationHandle handle) {
  const auto now = clock_();
  std::lock_guard lk(mutex_);
  RegistryInsert result;
  const auto before = entries_.size();
  // The cast cuts to whole seconds, so an entry aged 119.9 s counts as 119 and stays. The scan
  // covers the whole deque because the clock is read before the lock, and racing inserts may
  // append slightly out of time order.
  std::erase_if(entries_, [&](const Entry& e) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.inserted) >= kRetentionTtl;
  });
  result.pruned_expired = before - entries_.size();
  entries_.push_back({std::move(handle), now});
  // The new entry sits at the back and so survives: with 32 kept, it makes 33 and one is popped
  // from the front.
  while (entries_.size() > kRetentionLimit) {
    entries_.pop_front();
    ++result.dropped_over_limit;
  }
  result.registry_size = entries_.size();
  return result;
}

std::size_t LinuxNotificationRegistry::size() const {
  std::lock_guard lk(mutex_);
  return entries_.size();
}

bool LinuxNotificationRegistry::holds(std::uint32_t id) const {
  std::lock_guard lk(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [id](const Entry& e) { return e.handle.id == id; });
}

NotificationBus& LinuxNotificationRegistry::bus() {
  // Concurrent first callers wait here for one creation. If the factory throws, the flag stays
  // unset and the next call tries again.
  std::call_once(bus_once_, [this] {
    NotificationBusEvents events{
        [this](std::uint32_t id, const std::string& action) { on_action_invoked(id, action); },
        [this](std::uint32_t id, std::uint32_t reason) { on_closed(id, reason); }};
    bus_ = bus_factory_ ? bus_factory_(std::move(events))
                        : make_gdbus_notification_bus(std::move(events));
  });
  return *bus_;
}

void LinuxNotificationRegistry::set_activation(std::function<void()> activate) {
  std::lock_guard lk(mutex_);
  activate_ = std::move(activate);
}

void LinuxNotificationRegistry::on_action_invoked(std::uint32_t id, const std::string& action) {
  std::function<void()> activate;
  {
    std::lock_guard lk(mutex_);
    const bool ours = std::any_of(entries_.begin(), entries_.end(),
                                  [id](const Entry& e) { return e.handle.id == id; });
    // Signals reach every listener on the bus, other programs' notifications included.
    if (!ours || action != kDefaultAction) return;
    // Copied under the lock but called after it, because the mutex is not recursive and the
    // callback may call back into this registry.
    activate = activate_;
  }
  log::debug(kRegistryLogTarget,
             fmt::format("notification:action-invoked id={} action={}", id, action));
  if (activate) activate();
}

void LinuxNotificationRegistry::on_closed(std::uint32_t id, std::uint32_t reason) {
  // Closing does not remove the entry; it stays until insert() drops it by age or count.
  if (!holds(id)) return;
  log::debug(kRegistryLogTarget, fmt::format("notification:closed id={} reason={}", id, reason));
}

}  // namespace kestrune::notifications
