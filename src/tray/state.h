#pragma once
// The tray's shared cells. The tray service itself (StatusNotifierItem and its
// menu) comes with the tray; until then the cells only keep what the front end
// and the statistics service set, and a refresh has nothing to redraw.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"

namespace kestrune::tray {

struct TrayTitleCell {
  std::mutex mutex;
  std::string title;
  std::map<std::string, std::string> menu_labels;
};

// The running tray service's handle; empty until the tray service exists.
struct TrayHandleCell {
  std::mutex mutex;
  std::shared_ptr<void> handle;
};

// Managed state: the two cells, shared with the tray task.
struct TrayMenuState {
  std::shared_ptr<TrayTitleCell> title = std::make_shared<TrayTitleCell>();
  std::shared_ptr<TrayHandleCell> service = std::make_shared<TrayHandleCell>();
};

// Replaces the tray title when the tray state is registered and asks the tray to
// refresh; does nothing otherwise. Never fails.
void set_tray_title(App& app, std::string title);

}  // namespace kestrune::tray
