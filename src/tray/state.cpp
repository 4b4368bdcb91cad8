/*
 * Keeps the tray's title and labels in a mutex-guarded cell and tells the running service when
 * they change. Setters write the cell first and refresh afterwards, so the service reads the new
 * values; before the service exists, the values simply wait in the cell.
 */
#include "tray/state.h"

#include <nlohmann/json.hpp>

#include "app/logging.h"
#include "app/paths.h"

namespace kestrune::tray {

TrayView read_tray_view(TrayTitleCell& cell) {
  TrayView view;
  std::lock_guard lk(cell.mutex);
  view.title = cell.title.empty() ? std::string(kProductName) : cell.title;
  view.items.reserve(kTrayMenu.size());
  for (const auto& item : kTrayMenu) {
    auto it = cell.menu_labels.find(std::string(item.id));
    view.items.emplace_back(std::string(item.id), it != cell.menu_labels.end()
                                                      ? it->second
                                                      : std::string(item.default_label));
  }
  return view;
}

void set_tray_title(App& app, std::string title) {
  auto* state = app.state<TrayMenuState>();
  if (state == nullptr) return;
  {
    // This scope ends before the refresh: read_tray_view takes the same non-recursive mutex, and
    // an update that reads the cell would otherwise block.
    std::lock_guard lk(state->title->mutex);
    state->title->title = std::move(title);
  }
  refresh_tray(*state->service);
}

void update_tray_menu_labels(App& app, const nlohmann::json& labels) {
  auto* state = app.state<TrayMenuState>();
  if (state == nullptr) logging::fatal_error("TrayMenuState is not managed");
  if (labels.is_object()) {
    std::lock_guard lk(state->title->mutex);
    for (const auto& [name, value] : labels.items()) {
      if (value.is_string()) state->title->menu_labels[name] = value.get<std::string>();
    }
  }
  refresh_tray(*state->service);
}

void refresh_tray(TrayHandleCell& service) {
  // The copied shared_ptr keeps the service alive during update, which runs with the handle mutex
  // already released.
  std::shared_ptr<TrayService> handle;
  {
    std::lock_guard lk(service.mutex);
    handle = service.handle;
  }
  if (handle) handle->update();
}

}  // namespace kestrune::tray
