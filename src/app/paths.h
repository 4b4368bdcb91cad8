#pragma once
// Where Kestrune keeps its files.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/error.h"

namespace kestrune {

namespace fs = std::filesystem;

inline constexpr std::string_view kAppIdentifier = "dev.morrowvale.kestrune";
inline constexpr std::string_view kProductName = "Kestrune";

// Reads one environment variable; injectable so tests need not touch the process environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
[[nodiscard]] EnvLookup process_env();

// HOME when set; else the account's home directory from the password database.
[[nodiscard]] std::optional<fs::path> home_dir(const EnvLookup& env);

// Refuses (InvalidInput) a path holding a NUL byte: a system call would read
// it only up to that byte and act on another file.
[[nodiscard]] Result<void> check_path_text(std::string_view path);

// XDG_DATA_HOME when it is absolute; else .local/share in HOME (or the account's home).
[[nodiscard]] std::optional<fs::path> user_data_dir(const EnvLookup& env);
// XDG_CONFIG_HOME when it is absolute; else .config in the home directory.
[[nodiscard]] std::optional<fs::path> user_config_dir(const EnvLookup& env);

// The directories the window shell hands out.
struct ShellPaths {
  fs::path app_data_dir;        // <data>/dev.morrowvale.kestrune
  fs::path app_local_data_dir;  // the same directory on Linux
  fs::path app_log_dir;         // <app data>/logs
  fs::path app_config_dir;      // <config>/dev.morrowvale.kestrune
  fs::path resource_dir;        // data/ beside the executable, or KESTRUNE_RESOURCE_DIR

  [[nodiscard]] static Result<ShellPaths> from_environment(const EnvLookup& env);
  // Everything under one root (tests).
  [[nodiscard]] static ShellPaths under(const fs::path& root, const fs::path& resource_dir);
};

// Directory of the running executable.
[[nodiscard]] fs::path executable_dir();

}  // namespace kestrune
