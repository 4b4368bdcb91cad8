/*
 * Works out the per-user data and config directories and the resource directory, reading variables
 * through the lookup passed in. Each XDG variable falls back to the home directory, which in turn
 * falls back to the password database. An empty variable counts as unset. Paths are only computed
 * here; no directory is created.
 */
#include "app/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kestrune {

std::optional<fs::path> home_dir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to suggest, hence the fixed size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // A return of 0 with a null result means the user has no entry. pw_dir points into buf, so it
  // must be copied into the path before returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return fs::path(result->pw_dir);
  }
  return std::nullopt;
}

namespace {

std::optional<fs::path> xdg_dir(const EnvLookup& env, const char* var, const char* fallback) {
  // A relative value is ignored: XDG_DATA_HOME=share with HOME=/home/me gives
  // /home/me/.local/share.
  if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto home = home_dir(env)) return *home / fallback;
  return std::nullopt;
}

}  // namespace

Result<void> check_path_text(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  return fail(AppError::invalid_input("Path must not contain a NUL byte"));
}

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
  };
}

std::optional<fs::path> user_data_dir(const EnvLookup& env) {
  return xdg_dir(env, "XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> user_config_dir(const EnvLookup& env) {
  return xdg_dir(env, "XDG_CONFIG_HOME", ".config");
}

fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

Result<ShellPaths> ShellPaths::from_environment(const EnvLookup& env) {
  auto data = user_data_dir(env);
  if (!data) return fail(AppError::io("unknown path: no home directory"));
  auto config = user_config_dir(env);
  ShellPaths p;
  p.app_data_dir = *data / kAppIdentifier;
  p.app_local_data_dir = p.app_data_dir;
  p.app_log_dir = p.app_data_dir / "logs";
  // Config can be missing when data is not: with XDG_DATA_HOME=/d, no XDG_CONFIG_HOME and no home
  // directory, both use /d/dev.morrowvale.kestrune.
  p.app_config_dir = config ? *config / kAppIdentifier : p.app_data_dir;
  if (auto res = env("KESTRUNE_RESOURCE_DIR"); res && !res->empty()) {
    p.resource_dir = *res;
  } else {
    p.resource_dir = executable_dir() / "data";
  }
  return p;
}

ShellPaths ShellPaths::under(const fs::path& root, const fs::path& resource_dir) {
  ShellPaths p;
  p.app_data_dir = root / "data" / kAppIdentifier;
  p.app_local_data_dir = p.app_data_dir;
  p.app_log_dir = p.app_data_dir / "logs";
  p.app_config_dir = root / "config" / kAppIdentifier;
  p.resource_dir = resource_dir;
  return p;
}

}  // namespace kestrune
