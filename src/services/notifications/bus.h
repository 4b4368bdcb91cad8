#pragma once
// The desktop's notification server (org.freedesktop.Notifications on the
// session bus), behind a small interface so the registry and the service can
// be driven by a fake in tests.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrune::notifications {

inline constexpr std::string_view kNotifyAppName = "kestrune";
inline constexpr std::string_view kNotifyIcon = "kestrune";
inline constexpr std::string_view kNotifyDesktopEntry = "Kestrune";
// The action a server invokes when the notification itself is clicked.
inline constexpr std::string_view kDefaultAction = "default";

// What a sent notification keeps alive: its id and the connection it went over.
struct NotificationHandle {
  std::uint32_t id = 0;
  std::shared_ptr<const void> connection;
};

class NotificationBus {
 public:
  virtual ~NotificationBus() = default;
  // Blocking. Sends one notification (summary `title`, body `body` as given)
  // and returns its handle, or the error's text.
  virtual std::expected<NotificationHandle, std::string> notify(const std::string& title,
                                                                const std::string& body) = 0;
  // Whether the server renders body markup (then the body must be escaped).
  // Blocking; asked once per connection.
  virtual bool body_markup() = 0;
};

// Signals from the server, delivered on the bus's own thread.
struct NotificationBusEvents {
  std::function<void(std::uint32_t id, const std::string& action)> action_invoked;
  std::function<void(std::uint32_t id, std::uint32_t reason)> closed;
};

// A GDBus connection shared by every notification, opened on first use (and
// again after the bus dropped it). `address` nullopt means the session bus.
[[nodiscard]] std::unique_ptr<NotificationBus> make_gdbus_notification_bus(
    NotificationBusEvents events, std::optional<std::string> address = std::nullopt);

}  // namespace kestrune::notifications
