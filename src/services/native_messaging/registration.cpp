/*
 * Installs the native messaging manifests that let browsers find and start the launcher.
 * native_messaging_register_task runs one pass: it works out the paths from a
 * RegistrationEnvironment, checks the launcher, copies it to a lasting place in an AppImage run,
 * then compares each browser's manifest with the wanted text and rewrites it if it differs. Errors
 * travel as RegistrationFailure values whose path and message have been cleaned for logs. A
 * failure in the shared part ends the pass, while one browser's failure leaves the others going.
 * The finished report is offered to a RegistrationState, which keeps the first one for its
 * readers.
 */
#include "services/native_messaging/registration.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "app/log.h"
#include "native-messaging/manifest.h"
#include "shell/shell.h"

namespace kestrune::native_messaging {

namespace {

// EACCES and EPERM share one name; error numbers without a case become "Other", and the number
// itself survives in `os_code` where the caller sets it.
std::string_view error_kind_of(int error) {
  switch (error) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EINVAL:
      return "InvalidInput";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ENOSPC:
      return "StorageFull";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case ELOOP:
      return "FilesystemLoop";
    default:
      return "Other";
  }
}

// For ENOENT on Linux this gives "No such file or directory (os error 2)".
std::string os_message(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// The text of a failure that happened on a temporary path.
std::string at_temp_path(int error, const fs::path& temp) {
  return fmt::format("{} at path {:?}", std::strerror(error), temp.string());
}

// The generator is seeded once per thread. Six characters make a clash unlikely but do not rule it
// out, so callers create the name exclusively and try again if it exists.
std::string random_suffix() {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string out;
  for (int i = 0; i < 6; ++i) out += kChars[pick(rng)];
  return out;
}

// The number of UTF-8 characters' bytes that fit in `max_chars` characters.
std::size_t utf8_prefix_bytes(std::string_view s, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls in
    // front of a first byte and does not split a character. "aé" is 3 bytes: a limit of 1 gives 1,
    // a limit of 2 gives 3.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return i;
      ++chars;
    }
  }
  return s.size();
}

// One bit for owner, group or others is enough; this does not tell whether the current user may
// run the file.
bool has_exec_bit(mode_t mode) {
  return (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Path and message were cleaned when the failure was made, so they are logged as they are. A
// failure without an OS code logs an empty text for it.
void log_failure(std::string_view browser, const RegistrationFailure& f) {
  log::warn(kLogArea, "registration_failed",
            {{"event", "registration_failed"},
             {"browser", std::string(browser)},
             {"stage", f.stage},
             {"path", f.path},
             {"error_kind", f.error_kind},
             {"os_code", f.os_code ? std::to_string(*f.os_code) : std::string()},
             {"error", f.message}});
}

// Step 3 of the pass: the launcher copy and link of an AppImage run.
std::expected<void, RegistrationFailure> prepare_appimage_launcher(
    const NativeMessagingRegistrations& regs, const RegistrationEnvironment& env) {
  const auto& home = env.home;
  auto read = read_file_bytes(regs.launcher_source, home);
  if (!read) {
    auto failure = read.error();
    // The reader reports its own general stage; it is renamed so that the log shows that the
    // source launcher was at fault, not the installed copy.
    failure.stage = "read_launcher";
    return std::unexpected(std::move(failure));
  }
  // The reader returns a missing file as an empty optional, not as an error. Here the source must
  // exist, so that case becomes ENOENT.
  if (!*read)
    return std::unexpected(os_failure("read_launcher", regs.launcher_source, ENOENT, home));
  const std::string& source = **read;

  auto installed = read_file_bytes(regs.launcher_target, home);
  if (!installed) return std::unexpected(installed.error());
  // The copy is rewritten when it is missing or its bytes differ. With equal bytes just the mode
  // is looked at, so a pass with nothing to do writes nothing.
  if (!*installed || **installed != source) {
    if (auto w = write_file_atomically(regs.launcher_target, source, true, home); !w) {
      return std::unexpected(w.error());
    }
  } else {
    struct stat st {};
    if (::stat(regs.launcher_target.c_str(), &st) != 0) {
      return std::unexpected(os_failure("inspect_launcher", regs.launcher_target, errno, home));
    }
    // Restores the same mode that a fresh copy gets, in case the bytes are right but the execute
    // bits were lost.
    if (!has_exec_bit(st.st_mode) && ::chmod(regs.launcher_target.c_str(), 0755) != 0) {
      return std::unexpected(os_failure("set_permissions", regs.launcher_target, errno, home));
    }
  }
  // Checks the result on disk whichever branch ran, before a manifest is made to point at it.
  if (auto checked = inspect_launcher_file(regs.launcher_target, home); !checked) {
    return std::unexpected(checked.error());
  }

  // The link "kestrune" beside the copy points at the AppImage, so the
  // launcher starts the program the user runs.
  if (!env.appimage) {
    return std::unexpected(make_failure("resolve_appimage", regs.launcher_target, "Other",
                                        std::nullopt, "AppImage path is unavailable", home));
  }
  const fs::path link = regs.launcher_target.parent_path() / kAppImageLinkName;
  std::error_code ec;
  // The canonical path is absolute and free of links, and resolving it fails if the AppImage no
  // longer exists. The link comparison below relies on this fixed form.
  const fs::path appimage = fs::canonical(*env.appimage, ec);
  if (ec) return std::unexpected(os_failure("resolve_appimage", *env.appimage, ec.value(), home));
  // symlink_status looks at the link itself, not its target, so a dangling link is still seen as a
  // link. One that already holds the right path is kept.
  if (fs::is_symlink(fs::symlink_status(link, ec))) {
    std::error_code rec;
    if (fs::read_symlink(link, rec) == appimage && !rec) return {};
  }
  // symlink() cannot replace an existing name. The new link is therefore made in a fresh private
  // directory and renamed over the old one, so the name does not vanish in between. The directory
  // sits beside the link to keep the rename within one file system.
  fs::path temp_dir;
  int attempts = 0;
  for (; attempts < kTempNameAttempts; ++attempts) {
    temp_dir = link.parent_path() / (".tmp" + random_suffix());
    if (::mkdir(temp_dir.c_str(), 0700) == 0) break;
    // A taken name is worth another try with a new suffix; other errors would just repeat.
    if (errno != EEXIST) {
      return std::unexpected(make_failure("create_target_directory", link, error_kind_of(errno),
                                          std::nullopt, at_temp_path(errno, temp_dir), home));
    }
  }
  if (attempts == kTempNameAttempts) {
    return std::unexpected(make_failure("create_target_directory", link, "AlreadyExists",
                                        std::nullopt, "too many temporary files exist", home));
  }
  std::expected<void, RegistrationFailure> result;
  const fs::path temp_link = temp_dir / kAppImageLinkName;
  if (::symlink(appimage.c_str(), temp_link.c_str()) != 0) {
    result = std::unexpected(os_failure("link_appimage", temp_link, errno, home));
  } else if (::rename(temp_link.c_str(), link.c_str()) != 0) {
    result = std::unexpected(os_failure("replace_appimage_target", link, errno, home));
    ::unlink(temp_link.c_str());
  }
  // Runs after success and failure alike. Its error code is ignored, so a leftover directory does
  // not turn a good link into a failure.
  fs::remove_all(temp_dir, ec);
  return result;
}

}  // namespace

// --- environment -----------------------------------------------------------------------

RegistrationEnvironment registration_environment(const Shell& shell) {
  // Gathers what the pass needs from the process and the shell. What cannot be found stays unset,
  // and native_messaging_registrations decides whether that is an error.
  const EnvLookup env = shell.environment();
  RegistrationEnvironment out;
  std::error_code ec;
  // The kernel's link names the running binary itself, whatever the program was called with.
  if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) out.executable = exe;
  if (auto data = shell.app_data_dir()) out.app_data_dir = *data;
  // The AppImage runtime sets this variable to the path of the image file. An empty value is
  // treated like a missing one, so the run counts as a normal installation.
  if (auto appimage = env("APPIMAGE"); appimage && !appimage->empty()) out.appimage = *appimage;
  // HOME wins over the password database, so a user who sets it gets the manifests under that
  // directory.
  if (auto home = env("HOME"); home && !home->empty()) {
    out.home = *home;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    out.home = pw->pw_dir;
  }
  out.config_dir = user_config_dir(env);
  return out;
}

// --- names and texts ---------------------------------------------------------------------

std::string_view outcome_name(RegistrationOutcome outcome) {
  switch (outcome) {
    case RegistrationOutcome::Unchanged:
      return "unchanged";
    case RegistrationOutcome::Repaired:
      return "repaired";
    case RegistrationOutcome::Failed:
      return "failed";
  }
  // Reached just for a value outside the enumeration, which then reads as a failure.
  return "failed";
}

// Makes a text fit for logs and reports: the home directory becomes "~", control characters become
// spaces, and the length is limited. With home "/home/u/", the path "/home/u/.config/x" becomes
// "~/.config/x". The home is replaced before the cut, since a home path cut in half would no
// longer be found.
std::string sanitize_text(std::string_view text, const std::optional<fs::path>& home) {
  std::string out(text);
  if (home && !home->empty()) {
    std::string h = home->string();
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    // With "/" as home each slash in the text would turn into "~", so that case is left out.
    if (h != "/") {
      std::size_t pos = 0;
      while ((pos = out.find(h, pos)) != std::string::npos) {
        out.replace(pos, h.size(), "~");
        // Steps past the "~" just written and searches on from there.
        pos += 1;
      }
    }
  }
  // Control characters: C0, DEL, and the C1 range (U+0080..U+009F, encoded C2 80..C2 9F).
  std::string cleaned;
  cleaned.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7F) {
      // Also covers line breaks and tabs, so the text stays on one line.
      cleaned += ' ';
    } else if (c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(out[i + 1]) <= 0x9F) {
      // A C1 character takes two bytes and becomes one space; the extra step skips its second
      // byte. C2 A0, the no-break space, lies outside the range and is kept.
      cleaned += ' ';
      ++i;
    } else {
      cleaned += static_cast<char>(c);
    }
  }
  // The limit counts characters, not bytes, so the text may be longer in bytes than the constant.
  cleaned.resize(utf8_prefix_bytes(cleaned, kSanitizedMaxChars));
  return cleaned;
}

// Cleans path and message in one place, so callers pass raw paths. The stage and the kind are
// stored as given.
RegistrationFailure make_failure(std::string_view stage, const fs::path& path,
                                 std::string_view error_kind, std::optional<int> os_code,
                                 std::string_view message, const std::optional<fs::path>& home) {
  return RegistrationFailure{std::string(stage), sanitize_text(path.string(), home),
                             std::string(error_kind), os_code, sanitize_text(message, home)};
}

// For a plain OS error: the kind, the code and the message are derived from the one error number,
// so they agree with each other.
RegistrationFailure os_failure(std::string_view stage, const fs::path& path, int error,
                               const std::optional<fs::path>& home) {
  return make_failure(stage, path, error_kind_of(error), error, os_message(error), home);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounds down instead of towards zero, so the fraction below is not negative for a time before
  // 1970.
  const auto secs = floor<seconds>(time);
  const auto nanos = duration_cast<nanoseconds>(time - secs).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  // Uses the shortest of 3, 6 or 9 digits that loses nothing, and no fraction for a whole second.
  // 250 ms gives ".250", 1.5 ms gives ".001500" and 1 ns gives ".000000001".
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "+00:00";
}

// --- state ---------------------------------------------------------------------------------

bool RegistrationState::offer(RegistrationReport report) {
  // The mutex orders competing writers, and the first report wins; a later one is dropped and the
  // caller gets false. The flag is set after the report is in place, with release order, so a
  // reader who sees it also sees the complete report.
  std::lock_guard lk(mutex_);
  if (stored_.load(std::memory_order_acquire)) return false;
  report_ = std::move(report);
  stored_.store(true, std::memory_order_release);
  return true;
}

const RegistrationReport* RegistrationState::report() const {
  // Reads without the mutex. The pointer stays good for the life of the state, because `offer`
  // does not touch a stored report again. Before the first report it is null.
  return stored_.load(std::memory_order_acquire) ? &*report_ : nullptr;
}

// --- operations ------------------------------------------------------------------------------

std::expected<NativeMessagingRegistrations, RegistrationFailure> native_messaging_registrations(
    const RegistrationEnvironment& env) {
  // Works out paths and creates or checks no file. The checks come before the list is built, so
  // the caller gets the full list or an error.
  const auto& home = env.home;
  if (!env.executable || env.executable->empty()) {
    return std::unexpected(make_failure("resolve_executable", {}, "NotFound", std::nullopt,
                                        "Executable path is unavailable", home));
  }
  NativeMessagingRegistrations regs;
  // The launcher is expected in the same directory as the running program.
  regs.launcher_source = env.executable->parent_path() / kLauncherFileName;
  regs.launcher_target = regs.launcher_source;
  // In an AppImage run the executable lies in a mount that goes away when the program ends, so a
  // manifest must not point there. The target moves to the data directory; otherwise source and
  // target stay equal, which later tells the pass that no copy is needed.
  if (env.appimage) {
    if (!env.app_data_dir) {
      return std::unexpected(make_failure("resolve_app_data", regs.launcher_source, "Other",
                                          std::nullopt, "Application data directory is unavailable",
                                          home));
    }
    regs.launcher_target = *env.app_data_dir / kLauncherDirName / kLauncherFileName;
  }
  // Firefox's manifest goes under the home directory, the others under the configuration
  // directory, so both are required.
  if (!home) {
    return std::unexpected(make_failure("resolve_home", {}, "NotFound", std::nullopt,
                                        "User home directory is unavailable", home));
  }
  if (!env.config_dir) {
    return std::unexpected(make_failure("resolve_config", {}, "NotFound", std::nullopt,
                                        "User config directory is unavailable", home));
  }
  const std::string manifest_name = std::string(kHostName) + ".json";
  // The file name is the same for each browser; directory and form differ. The order of the calls
  // is the order of the targets in the report.
  auto add = [&](std::string browser, const fs::path& hosts_dir, ManifestForm form) {
    regs.registrations.push_back({std::move(browser), hosts_dir / manifest_name, form});
  };
  const fs::path& config = *env.config_dir;
  add("chrome", config / "google-chrome/NativeMessagingHosts", ManifestForm::Chromium);
  add("edge", config / "microsoft-edge/NativeMessagingHosts", ManifestForm::Chromium);
  add("firefox", *home / ".mozilla/native-messaging-hosts", ManifestForm::Firefox);
  // The other Chromium-family browsers, each in its own configuration
  // directory (Debian ships Chromium, neither Chrome nor Edge).
  add("chromium", config / "chromium/NativeMessagingHosts", ManifestForm::Chromium);
  add("brave", config / "BraveSoftware/Brave-Browser/NativeMessagingHosts", ManifestForm::Chromium);
  add("vivaldi", config / "vivaldi/NativeMessagingHosts", ManifestForm::Chromium);
  return regs;
}

// stat follows links, so a link to a regular executable file passes. On success the size and the
// permission bits are returned.
std::expected<LauncherMetadata, RegistrationFailure> inspect_launcher_file(
    const fs::path& path, const std::optional<fs::path>& home) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(os_failure("inspect_launcher", path, errno, home));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(make_failure("inspect_launcher", path, "InvalidInput", std::nullopt,
                                        "Launcher is not a regular file", home));
  }
  if (!has_exec_bit(st.st_mode)) {
    return std::unexpected(make_failure("inspect_launcher", path, "PermissionDenied", std::nullopt,
                                        "Launcher has no executable permission bits", home));
  }
  // The mask drops the file type bits: a mode of 0100755 is returned as 0755.
  return LauncherMetadata{static_cast<std::uintmax_t>(st.st_size),
                          static_cast<unsigned>(st.st_mode & 07777)};
}

// Keeps three results apart: an empty optional for a missing file, a string (perhaps empty) for
// one that was read, and a failure for the rest. Callers use the first to tell "not installed yet"
// from "cannot be read".
std::expected<std::optional<std::string>, RegistrationFailure> read_file_bytes(
    const fs::path& path, const std::optional<fs::path>& home) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(os_failure("read_file", path, errno, home));
  }
  std::string bytes;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before data arrives; this is no error, and the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may change errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(os_failure("read_file", path, error, home));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

// Writes to a temporary file beside the target and renames it over the target, so a reader finds
// the old content or the new, not a part of it. Missing parent directories are created. Until the
// rename, a failure leaves the old file as it was.
std::expected<void, RegistrationFailure> write_file_atomically(
    const fs::path& path, const std::string& bytes, bool executable,
    const std::optional<fs::path>& home) {
  const fs::path parent = path.parent_path();
  // Rejects an empty path, one ending in a slash and a bare file name, which have no file name or
  // no parent to hold the temporary file.
  if (path.empty() || !path.has_filename() || parent.empty() || parent == path) {
    return std::unexpected(make_failure("create_directory", path, "InvalidInput", std::nullopt,
                                        "Destination has no parent directory", home));
  }
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(os_failure("create_directory", parent, ec.value(), home));

  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
    temp = parent / (".tmp" + random_suffix());
    // O_EXCL makes the open fail if the name exists, so another file is not overwritten. The file
    // starts readable by its owner alone.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return std::unexpected(make_failure("create_temporary_file", parent, error_kind_of(errno),
                                          std::nullopt, at_temp_path(errno, temp), home));
    }
  }
  if (fd < 0) {
    return std::unexpected(make_failure("create_temporary_file", parent, "AlreadyExists",
                                        std::nullopt, "too many temporary files exist", home));
  }
  // Common way out once the temporary file exists: closes and removes it, then passes the failure
  // on. The failure is built before this runs, so errno is read before close() or unlink() can
  // change it.
  auto fail_with = [&](RegistrationFailure failure) -> std::expected<void, RegistrationFailure> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(failure));
  };
  // write() may take fewer bytes than asked, so the loop goes on from where it stopped.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno and would keep the loop running without progress, so it is
      // reported as EIO.
      const int error = n < 0 ? errno : EIO;
      return fail_with(make_failure("write_file", path, error_kind_of(error), std::nullopt,
                                    at_temp_path(error, temp), home));
    }
    done += static_cast<std::size_t>(n);
  }
  // fchmod is not narrowed by the umask, so the launcher gets exactly 0755. Without `executable`
  // the file keeps the 0600 it was created with.
  if (executable && ::fchmod(fd, 0755) != 0)
    return fail_with(os_failure("set_permissions", path, errno, home));
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (::fsync(fd) != 0) return fail_with(os_failure("sync_file", path, errno, home));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail_with(os_failure("replace_file", path, errno, home));
  }
  ::close(fd);
  return {};
}

// The two browser families need different manifest texts, so the form picks the writer. The
// launcher path goes into the text, which is why a moved launcher shows up as a changed manifest.
std::expected<std::string, RegistrationFailure> serialize_manifest(
    const HostRegistration& registration, const fs::path& launcher,
    const std::optional<fs::path>& home) {
  auto text = registration.form == ManifestForm::Firefox ? write_firefox_manifest(launcher)
                                                         : write_chromium_manifest(launcher);
  if (!text) {
    return std::unexpected(make_failure("serialize_manifest", registration.manifest_path, "Other",
                                        std::nullopt, text.error(), home));
  }
  return std::move(*text);
}

void native_messaging_register_task(RegistrationState& state, const RegistrationEnvironment& env) {
  const auto& home = env.home;
  RegistrationReport report;
  // The part that each browser depends on. Its first error ends it, and no manifest is touched
  // then, so none is written for a launcher that failed its check.
  auto shared = [&]() -> std::expected<NativeMessagingRegistrations, RegistrationFailure> {
    auto regs = native_messaging_registrations(env);
    if (!regs) return regs;
    // Checks the source before it is copied or named in a manifest.
    if (auto checked = inspect_launcher_file(regs->launcher_source, home); !checked) {
      return std::unexpected(checked.error());
    }
    // The paths differ just in an AppImage run, as set up by native_messaging_registrations.
    if (regs->launcher_source != regs->launcher_target) {
      if (auto prepared = prepare_appimage_launcher(*regs, env); !prepared) {
        return std::unexpected(prepared.error());
      }
    }
    return regs;
  }();

  if (!shared) {
    log_failure("shared", shared.error());
    // The report then has no targets, and this error explains why.
    report.shared_error = shared.error();
  } else {
    std::size_t repaired = 0, failed = 0, unchanged = 0;
    for (const auto& reg : shared->registrations) {
      RegistrationTarget target{reg.browser, RegistrationOutcome::Unchanged, std::nullopt};
      // Run as a lambda so that its early returns end the work for this browser alone; the loop
      // goes on with the next.
      auto outcome = [&]() -> std::expected<RegistrationOutcome, RegistrationFailure> {
        auto expected = serialize_manifest(reg, shared->launcher_target, home);
        if (!expected) return std::unexpected(expected.error());
        auto installed = read_file_bytes(reg.manifest_path, home);
        if (!installed) return std::unexpected(installed.error());
        // Compares bytes, so a manifest with the same meaning but another layout is rewritten. A
        // missing file counts as different and is reported as repaired too.
        if (*installed && **installed == *expected) return RegistrationOutcome::Unchanged;
        if (auto w = write_file_atomically(reg.manifest_path, *expected, false, home); !w) {
          return std::unexpected(w.error());
        }
        return RegistrationOutcome::Repaired;
      }();
      if (outcome) {
        target.outcome = *outcome;
      } else {
        target.outcome = RegistrationOutcome::Failed;
        target.failure = outcome.error();
        log_failure(reg.browser, outcome.error());
      }
      switch (target.outcome) {
        case RegistrationOutcome::Unchanged:
          ++unchanged;
          break;
        case RegistrationOutcome::Repaired:
          ++repaired;
          break;
        case RegistrationOutcome::Failed:
          ++failed;
          break;
      }
      report.targets.push_back(std::move(target));
    }
    // Logged when the shared part succeeded, even if some browsers failed; the three numbers add
    // up to the number of registrations.
    log::info(kLogArea, "registration_checked",
              {{"event", "registration_checked"},
               {"repaired", std::to_string(repaired)},
               {"failed", std::to_string(failed)},
               {"unchanged", std::to_string(unchanged)}});
  }
  // Taken at the end of the pass, also when the shared part failed, so a stored report carries a
  // time in both cases.
  report.checked_at = rfc3339_utc(std::chrono::system_clock::now());
  (void)state.offer(std::move(report));
}

}  // namespace kestrune::native_messaging
