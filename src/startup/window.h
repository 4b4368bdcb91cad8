#pragma once
// Second launches and the main window's saved state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

namespace kestrune {

// The label of the web-view window "main", or nothing when it does not exist.
[[nodiscard]] std::optional<std::string_view> main_window_lookup(App& app);

// Restores size, position, maximised and full-screen state when the user keeps
// the window state (`keepWindowState`); a failure is logged and ignored.
void restore_main_window_state(App& app, std::string_view label);

// A later launch handed its arguments (program name first) to this process:
// route its deep links, ignore a login autostart, or bring the window forward.
void handle_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace kestrune
