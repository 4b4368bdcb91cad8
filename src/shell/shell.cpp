/*
 * Turns the raw directory fields of paths() into results, so that an empty field reaches the
 * caller as an error naming the directory rather than as an empty path.
 */
#include "shell/shell.h"

namespace kestrune {

namespace {
Result<fs::path> non_empty(const fs::path& p, std::string_view what) {
  if (p.empty()) return fail(AppError::io(std::string("unknown path: ") + std::string(what)));
  return p;
}
}  // namespace

Result<fs::path> Shell::app_data_dir() const {
  return non_empty(paths().app_data_dir, "app data dir");
}
Result<fs::path> Shell::app_local_data_dir() const {
  return non_empty(paths().app_local_data_dir, "app local data dir");
}
Result<fs::path> Shell::app_log_dir() const {
  return non_empty(paths().app_log_dir, "app log dir");
}
Result<fs::path> Shell::app_config_dir() const {
  return non_empty(paths().app_config_dir, "app config dir");
}

Result<fs::path> Shell::resource_path(std::string_view relative) const {
  auto dir = non_empty(paths().resource_dir, "resource dir");
  if (!dir) return dir;
  fs::path rel(relative);
  // Resources are addressed by plain relative names only.
  if (rel.is_absolute()) return fail(AppError::io("invalid resource path"));
  // Compared part by part, so `a/../b` is refused while a file named `a..b` passes. The absolute
  // check above is needed because joining an absolute path with `/` would discard the resource
  // directory.
  for (const auto& part : rel) {
    if (part == "..") return fail(AppError::io("invalid resource path"));
  }
  return *dir / rel;
}

}  // namespace kestrune
