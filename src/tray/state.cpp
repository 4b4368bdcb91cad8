#include "tray/state.h"

namespace kestrune::tray {

void set_tray_title(App& app, std::string title) {
  auto* state = app.state<TrayMenuState>();
  if (state == nullptr) return;
  {
    std::lock_guard lk(state->title->mutex);
    state->title->title = std::move(title);
  }
  // refresh_tray: the tray service re-reads title and menu. No tray service runs yet.
}

}  // namespace kestrune::tray
