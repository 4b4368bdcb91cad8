#pragma once
// Registration of the browser launcher as a native-messaging host: once per
// run, on the blocking pool, the launcher is checked (and copied beside an
// AppImage link when the program runs from an AppImage), and each installed
// browser gets a host manifest naming it, repaired atomically when missing or
// different. The outcome is kept in RegistrationState for the status report.
//
//   auto env = native_messaging::registration_environment(app.shell());
//   native_messaging::native_messaging_register_task(state, env);
//
// Every browser gets its manifest, installed or not: the directories are
// created under the user's configuration, so a browser installed later finds
// the host at once. The Chromium family shares one manifest text and differs
// only in where each browser looks for it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/paths.h"

namespace kestrune {
class Shell;
}

namespace kestrune::native_messaging {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogArea = "native_messaging";
inline constexpr std::string_view kLauncherDirName = "native-messaging";
inline constexpr std::string_view kAppImageLinkName = "kestrune";
inline constexpr std::size_t kSanitizedMaxChars = 1024;
inline constexpr int kTempNameAttempts = 65536;

// Everything the registration reads from the process; injectable for tests.
struct RegistrationEnvironment {
  std::optional<fs::path> executable;  // the running program
  std::optional<fs::path> app_data_dir;
  std::optional<fs::path> appimage;  // APPIMAGE, when the program runs from one
  std::optional<fs::path> home;
  std::optional<fs::path> config_dir;  // the user's XDG configuration directory
};

// Reads the running executable, the shell's application data directory, and
// from the shell's environment APPIMAGE, HOME (else the account's) and the
// XDG configuration directory.
[[nodiscard]] RegistrationEnvironment registration_environment(const Shell& shell);

enum class ManifestForm { Chromium, Firefox };

struct HostRegistration {
  std::string browser;
  fs::path manifest_path;
  ManifestForm form = ManifestForm::Chromium;
};

struct NativeMessagingRegistrations {
  fs::path launcher_source;
  fs::path launcher_target;
  // chrome, edge, firefox, then chromium, brave and vivaldi
  std::vector<HostRegistration> registrations;
};

struct RegistrationFailure {
  std::string stage;
  std::string path;  // sanitised
  std::string error_kind;
  std::optional<int> os_code;
  std::string message;  // sanitised

  friend bool operator==(const RegistrationFailure&, const RegistrationFailure&) = default;
};

enum class RegistrationOutcome { Unchanged, Repaired, Failed };
[[nodiscard]] std::string_view outcome_name(RegistrationOutcome outcome);

struct RegistrationTarget {
  std::string browser;
  RegistrationOutcome outcome = RegistrationOutcome::Unchanged;
  std::optional<RegistrationFailure> failure;
};

struct RegistrationReport {
  std::string checked_at;  // RFC 3339, UTC
  std::vector<RegistrationTarget> targets;
  std::optional<RegistrationFailure> shared_error;
};

// Managed state: written once with the report of the start-up pass.
class RegistrationState {
 public:
  // False (and the report dropped) when a report is already stored.
  bool offer(RegistrationReport report);
  // The stored report, or nullptr while the pass has not finished.
  [[nodiscard]] const RegistrationReport* report() const;

 private:
  std::mutex mutex_;
  std::optional<RegistrationReport> report_;
  std::atomic<bool> stored_{false};
};

struct LauncherMetadata {
  std::uintmax_t size = 0;
  unsigned mode = 0;  // permission bits
};

// --- the operations, each failing with its stage -------------------------------------

[[nodiscard]] std::expected<NativeMessagingRegistrations, RegistrationFailure>
native_messaging_registrations(const RegistrationEnvironment& env);

// A regular file with at least one execute bit (symbolic links followed).
[[nodiscard]] std::expected<LauncherMetadata, RegistrationFailure> inspect_launcher_file(
    const fs::path& path, const std::optional<fs::path>& home);

// The whole file; nullopt when it does not exist.
[[nodiscard]] std::expected<std::optional<std::string>, RegistrationFailure> read_file_bytes(
    const fs::path& path, const std::optional<fs::path>& home);

// Temporary file beside the destination (mode 0600, 0755 when executable),
// synced, then renamed over it.
[[nodiscard]] std::expected<void, RegistrationFailure> write_file_atomically(
    const fs::path& path, const std::string& bytes, bool executable,
    const std::optional<fs::path>& home);

[[nodiscard]] std::expected<std::string, RegistrationFailure> serialize_manifest(
    const HostRegistration& registration, const fs::path& launcher,
    const std::optional<fs::path>& home);

// One registration pass: files, log records, the report offered to `state`.
void native_messaging_register_task(RegistrationState& state, const RegistrationEnvironment& env);

// --- helpers shared with the status report -------------------------------------------------

// Home replaced by "~", control characters by spaces, at most 1024 characters.
[[nodiscard]] std::string sanitize_text(std::string_view text, const std::optional<fs::path>& home);
[[nodiscard]] RegistrationFailure make_failure(std::string_view stage, const fs::path& path,
                                               std::string_view error_kind,
                                               std::optional<int> os_code, std::string_view message,
                                               const std::optional<fs::path>& home);
// The failure of a system call that set `error` (an errno value).
[[nodiscard]] RegistrationFailure os_failure(std::string_view stage, const fs::path& path,
                                             int error, const std::optional<fs::path>& home);
// UTC time as RFC 3339 with "+00:00" and 3, 6 or 9 fraction digits when not whole seconds.
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace kestrune::native_messaging
