#pragma once
// The window-state file ".window-state.json" in the application configuration
// directory: per window label, the saved size, position, maximised and
// full-screen state. Visibility and decorations are never saved.

#include <filesystem>
#include <map>
#include <string>

#include "app/error.h"
#include "shell/shell.h"

namespace kestrune {

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";

using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

// A missing file is no saved state; an unreadable or malformed one is an error.
[[nodiscard]] Result<WindowStates> read_window_states(const std::filesystem::path& file);
// Written through a temporary file in the same directory, then renamed.
[[nodiscard]] Result<void> write_window_states(const std::filesystem::path& file,
                                               const WindowStates& states);

}  // namespace kestrune
