#pragma once
// The tray item on the session bus: an org.kde.StatusNotifierItem with a
// com.canonical.dbusmenu menu, registered with org.kde.StatusNotifierWatcher.
// GDBus, on a thread and main context of its own; the item's callbacks run
// there and must return at once.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tray/icon.h"
#include "tray/state.h"

namespace kestrune::tray {

inline constexpr std::string_view kTrayLinuxTarget = "kestrune_lib::tray::linux";
inline constexpr const char* kItemObjectPath = "/StatusNotifierItem";
inline constexpr const char* kMenuObjectPath = "/MenuBar";
inline constexpr const char* kWatcherBusName = "org.kde.StatusNotifierWatcher";

// What the item reports to the program (on the item's thread).
struct TrayEvents {
  std::function<void(std::string_view item_id)> menu_clicked;
  std::function<void()> activated;
  std::function<void(std::string_view reason)> watcher_offline;
};

struct StatusNotifierOptions {
  // The bus to publish on; the session bus when empty.
  std::optional<std::string> bus_address;
  // How long the watcher may take to answer the registration.
  int call_timeout_ms = 5'000;
};

// Connects, publishes the item and its menu (read from `cell`), registers with
// the watcher and checks that a host is there. Blocks until done; on failure
// returns the error text and leaves nothing on the bus.
[[nodiscard]] std::expected<std::shared_ptr<TrayService>, std::string> start_status_notifier_item(
    std::shared_ptr<TrayTitleCell> cell, TrayPixmap icon, TrayEvents events,
    StatusNotifierOptions options);

}  // namespace kestrune::tray
