#pragma once
// The desktop side of the shell's opener and progress indicator, over GIO and
// the session bus (no GTK): revealing an item in the file manager and the
// launcher entry's progress bar. The GTK shell uses it on the session bus;
// tests point it at a private bus.
//
//   DesktopOpener opener;                       // the session bus
//   opener.reveal_item("/home/me/Downloads/a.iso");
//   opener.update_launcher_entry("Kestrune.desktop", {ProgressBarStatus::Normal, 50});

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"

namespace kestrune {

enum class ProgressBarStatus { None, Normal };

// A window's progress indicator: no indicator, or a percentage (which may pass 100).
struct ProgressBarState {
  ProgressBarStatus status = ProgressBarStatus::None;
  std::optional<std::uint64_t> progress;
};

// The desktop id the launcher entry speaks for.
inline constexpr std::string_view kLauncherDesktopId = "Kestrune.desktop";
// Unity's launcher API: docks and task bars listen for this signal from any path.
inline constexpr std::string_view kLauncherEntryInterface = "com.canonical.Unity.LauncherEntry";
inline constexpr std::string_view kLauncherEntryPath =
    "/com/canonical/unity/launcherentry/kestrune";

class DesktopOpener {
 public:
  // An empty address means the session bus.
  explicit DesktopOpener(std::string bus_address = {});
  ~DesktopOpener();
  DesktopOpener(const DesktopOpener&) = delete;
  DesktopOpener& operator=(const DesktopOpener&) = delete;

  // Blocking. Asks the file manager (org.freedesktop.FileManager1.ShowItems)
  // to show `path` selected in its folder; without one, opens the folder that
  // holds it with the desktop's default application for folders. The item
  // itself is never opened. Error: Io with the last failure's text.
  Result<void> reveal_item(const std::string& path);

  // Sends the launcher entry's Update signal for application://<desktop_id>:
  // "progress" (0 to 1) and "progress-visible".
  Result<void> update_launcher_entry(std::string_view desktop_id, const ProgressBarState& state);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrune
