#include "engine/cleanup.h"

#include <filesystem>

#include "app/app.h"
#include "app/log.h"
#include "services/config/files.h"
#include "shell/shell.h"

namespace kestrune::engine {

namespace fs = std::filesystem;

std::expected<void, std::string> clear_engine_session(Shell& shell) {
  auto dir = shell.app_data_dir();
  if (!dir) return std::unexpected("Failed to get app data directory: " + dir.error().text());
  // Beside the session: its copy from the engine's last start, and the
  // engine's own save that it filters into the session.
  for (const fs::path& path : {*dir / "download.session", *dir / "download.session.previous",
                               *dir / "download.session.aria2c", *dir / "engine" / "state"}) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) continue;
    if (fs::is_directory(status)) {
      fs::remove_all(path, ec);
    } else {
      fs::remove(path, ec);
    }
    if (ec) {
      return std::unexpected("Failed to remove " + config::path_to_string_lossy(path) + ": " +
                             config::os_error_text(ec));
    }
  }
  log::info("kestrune_lib::engine::cleanup", "engine: cleared resumable runtime state");
  return {};
}

}  // namespace kestrune::engine
