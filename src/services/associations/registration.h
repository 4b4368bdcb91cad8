#pragma once
// Registration as the desktop's handler of magnet, ed2k, thunder and kestrune
// links and of .torrent files, through GLib and GIO: the executable the
// desktop must start, the managed desktop entry Kestrune.desktop, the default
// application per MIME type, the per-desktop association lists, and a report
// of it all. Every failure is a Protocol error "<step>: <detail>".
//
// All of it is blocking and must run on the blocking pool, one operation at a
// time under the registration lock:
//
//   auto status = associations::with_registration_lock([&]() -> Result<AssociationStatus> {
//     auto exe = associations::resolve_app_executable(path);
//     if (!exe) return fail(exe.error());
//     return associations::association_status("magnet", *exe);
//   });

#include <array>
#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/paths.h"

namespace kestrune::associations {

inline constexpr std::string_view kManagedDesktopId = "Kestrune.desktop";
inline constexpr std::string_view kManagedMarkerKey = "X-Kestrune-Managed";
inline constexpr std::string_view kProtocolLinuxTarget = "kestrune_lib::commands::protocol::linux";
inline constexpr std::string_view kPoisonedLockMessage =
    "poisoned lock: another task failed inside";
// In the order of the registration report.
inline constexpr std::array<std::string_view, 5> kProtocolNames = {".torrent", "magnet", "ed2k",
                                                                   "thunder", "kestrune"};

// One of the five names, exactly (case-sensitive).
[[nodiscard]] bool is_supported_protocol(std::string_view name);
// "application/x-bittorrent" for ".torrent", else "x-scheme-handler/<name>".
[[nodiscard]] std::string protocol_mime_type(std::string_view name);

// The executable the desktop must start: the AppImage (APPIMAGE) when the
// program runs as one, else the running executable. Error: Io.
[[nodiscard]] Result<std::filesystem::path> program_executable_path(const EnvLookup& env);

struct PreparedExecutable {
  std::string canonical_path;  // absolute, links resolved, UTF-8
  std::string exec_value;      // "<quoted path>" %U
};

[[nodiscard]] Result<PreparedExecutable> resolve_app_executable(const std::filesystem::path& path);

// The Exec value starting `canonical_path` with the links as %U. Desktop Entry
// quoting, only when the path holds a reserved character: then the path in
// double quotes, with `"`, `$`, `\` and "`" escaped by a backslash; `%` is
// doubled in any case.
[[nodiscard]] std::string desktop_exec_value(std::string_view canonical_path);

// Whether a desktop command line starts this executable: its first argument
// (shell-style parsing, "%%" read as "%"), looked up in PATH and canonicalised,
// is `canonical_path`. A wrapper command in front does not count.
[[nodiscard]] bool command_line_runs_executable(std::string_view command_line,
                                                const std::string& canonical_path);

struct AssociationStatus {
  std::string state;  // "current", "other" or "unassigned"
  std::optional<std::string> handler;
};

[[nodiscard]] Result<bool> is_default_handler(std::string_view protocol,
                                              const PreparedExecutable& exe);
[[nodiscard]] Result<AssociationStatus> association_status(std::string_view protocol,
                                                           const PreparedExecutable& exe);

// A full registration for one protocol: reuse or (re)write the managed entry
// (never one without the marker), make it the default, push it to the front
// of the desktop-specific lists when another default still wins, verify.
// `current_desktop` is XDG_CURRENT_DESKTOP ("" when unset).
[[nodiscard]] Result<void> write_managed_desktop_entry(std::string_view protocol,
                                                       const PreparedExecutable& exe,
                                                       std::string_view current_desktop);

// Puts Kestrune.desktop first for `mime_type` in each "<desktop>-mimeapps.list"
// of the user configuration directory that already names the type; true when
// a list was rewritten. A list changed by someone else since it was read is
// not overwritten (entity tag).
[[nodiscard]] Result<bool> desktop_mimeapps_lists(std::string_view mime_type,
                                                  std::string_view current_desktop);

// The read-only report of the registration (keys in ascending order).
[[nodiscard]] nlohmann::json inspect_registration(const PreparedExecutable& exe,
                                                  std::string_view current_desktop);

// --- the registration lock ----------------------------------------------------------------

// One process-wide lock over every registration, query and report. An
// operation that ends by an exception while holding it poisons it for the
// rest of the run.
struct RegistrationLock {
  std::mutex mutex;
  bool poisoned = false;
};
[[nodiscard]] RegistrationLock& registration_lock();

template <class Op>
auto with_registration_lock(Op op) -> decltype(op()) {
  RegistrationLock& lock = registration_lock();
  std::lock_guard guard(lock.mutex);
  if (lock.poisoned) return fail(AppError::protocol(std::string(kPoisonedLockMessage)));
  try {
    return op();
  } catch (...) {
    lock.poisoned = true;
    throw;
  }
}

}  // namespace kestrune::associations
