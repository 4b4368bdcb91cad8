#pragma once
// A private session bus (our own dbus-daemon, stopped by pid) with a small
// org.kde.StatusNotifierWatcher on it, and the host side a desktop panel
// plays: it reads the registered item's properties and menu, clicks, and
// counts the item's change signals. Served by a GDBus thread of its own.
//
//   testing::FakeStatusNotifierWatcher watcher;            // bus + watcher + host
//   ... start the tray on watcher.bus_address() ...
//   ASSERT_TRUE(watcher.wait_for_item());
//   watcher.string_property("Id");  watcher.menu();  watcher.click(1);

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/private_bus.h"

namespace kestrune::testing {

class FakeStatusNotifierWatcher {
 public:
  struct Options {
    bool serve_watcher = true;  // false: the bus has no watcher at all
    bool host_registered = true;
  };

  struct MenuEntry {
    std::int32_t id = 0;
    std::string type;
    std::string label;
    bool enabled = false;
    bool visible = false;
  };
  struct Menu {
    std::uint32_t revision = 0;
    std::string root_children_display;
    std::vector<MenuEntry> items;
  };
  struct Pixmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bytes;
  };

  FakeStatusNotifierWatcher();
  explicit FakeStatusNotifierWatcher(Options options);
  ~FakeStatusNotifierWatcher();
  FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
  FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

  [[nodiscard]] const std::string& bus_address() const;

  // The service names items registered with, in order.
  [[nodiscard]] std::vector<std::string> registered_items() const;
  // Waits until `count` registrations arrived.
  bool wait_for_item(std::size_t count = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The watcher leaves the bus (a desktop shell going down) / comes back.
  void leave();
  void come_back();

  // --- the host's view of the last registered item ---
  [[nodiscard]] std::string string_property(const std::string& name);
  [[nodiscard]] std::vector<Pixmap> icon_pixmap();
  // ToolTip's title text.
  [[nodiscard]] std::string tool_tip_title();
  [[nodiscard]] std::string menu_object_path();
  [[nodiscard]] Menu menu();
  void activate();
  // Sends the menu's "clicked" event for item `id`.
  void click(std::int32_t id);
  // How many times the item emitted `signal` (NewTitle, NewToolTip, LayoutUpdated).
  [[nodiscard]] int signal_count(const std::string& signal) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune::testing
