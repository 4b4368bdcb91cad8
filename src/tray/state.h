#pragma once
// The tray's shared cells and the one way other parts change the tray: the
// title and menu labels live here, the running tray service (the
// StatusNotifierItem in tray/linux/) re-reads them when asked to refresh.

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"

namespace kestrune::tray {

inline constexpr std::string_view kTrayTarget = "kestrune_lib::tray";

// The menu, in display order: item id and default label.
struct TrayMenuItem {
  std::string_view id;
  std::string_view default_label;
};
inline constexpr std::array<TrayMenuItem, 5> kTrayMenu = {{
    {"show", "Show Kestrune"},
    {"tray-new-task", "New Task"},
    {"tray-resume-all", "Resume All"},
    {"tray-pause-all", "Pause All"},
    {"tray-quit", "Quit"},
}};

struct TrayTitleCell {
  std::mutex mutex;
  std::string title;
  std::map<std::string, std::string> menu_labels;
};

// What the running tray service does for the rest of the program.
class TrayService {
 public:
  virtual ~TrayService() = default;
  // Re-reads title, tool tip and menu and announces the change; returns at once.
  virtual void update() = 0;
};

// The running tray service's handle; empty until the tray has started, and for
// good when starting failed.
struct TrayHandleCell {
  std::mutex mutex;
  std::shared_ptr<TrayService> handle;
};

// Managed state: the two cells, shared with the tray task.
struct TrayMenuState {
  std::shared_ptr<TrayTitleCell> title = std::make_shared<TrayTitleCell>();
  std::shared_ptr<TrayHandleCell> service = std::make_shared<TrayHandleCell>();
};

// What the tray shows, read under the menu mutex: the title ("Kestrune" when
// none is stored) and the five items with their labels.
struct TrayView {
  std::string title;
  std::vector<std::pair<std::string, std::string>> items;  // id, label
};
[[nodiscard]] TrayView read_tray_view(TrayTitleCell& cell);

// Replaces the tray title when the tray state is registered and refreshes the
// tray; does nothing otherwise. Never fails. An empty title shows "Kestrune".
void set_tray_title(App& app, std::string title);

// Stores every string member of `labels` (an object) as a menu label, then
// refreshes the tray; a value that is not an object changes nothing. The tray
// state must be registered.
void update_tray_menu_labels(App& app, const nlohmann::json& labels);

// Asks the running tray service, if any, to re-read and announce title and menu.
void refresh_tray(TrayHandleCell& service);

}  // namespace kestrune::tray
