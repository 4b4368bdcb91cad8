/*
 * Answers questions about local paths with direct system calls: directory listing, bounded file
 * reading, existence tests, log clearing, and a check on whether opening a file could run it.
 * Listing, reading and clearing report failures as Io errors, whereas the two path tests simply
 * answer false. Two small owner types close descriptors and directory streams on every way out,
 * which the many early returns rely on.
 */
#include "services/fs/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include "app/logging.h"
#include "app/paths.h"
#include "services/config/files.h"
#include "services/diagnostics/archive.h"

namespace kestrune::fsops {

namespace {

using config::os_error_text;

// The engine's own log; the engine layer (above this one) names it too.
constexpr std::string_view kActiveEngineLog = "vantoro.log";

// Bytes sniffed to tell a script or an executable by its content.
constexpr std::size_t kSniffBytes = 4096;

// Types a desktop typically runs (or installs) when asked to open them.
constexpr std::array<const char*, 16> kExecutableTypes = {
    "application/x-desktop",
    "application/x-executable",
    "application/x-sharedlib",
    "application/x-pie-executable",
    "application/x-shellscript",
    "application/x-ms-dos-executable",
    "application/x-msdownload",
    "application/x-msi",
    "application/x-ms-shortcut",
    "application/x-java-archive",
    "application/vnd.appimage",
    "application/x-iso9660-appimage",
    "application/x-perl",
    "application/x-ruby",
    "text/x-python",
    "text/x-python3",
};

// Owns a descriptor. A negative value is allowed, so the result of open can be wrapped before it
// is checked; copying is off because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The same for a directory stream, with null as the failed state.
struct Dir {
  DIR* dir = nullptr;
  explicit Dir(DIR* d) : dir(d) {}
  ~Dir() {
    if (dir != nullptr) ::closedir(dir);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
};

bool is_regular_file_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(), [](char a, char b) {
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the casts.
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

// --- listing and reading ------------------------------------------------------------------

Result<std::vector<std::string>> list_dir_files(const std::string& path) {
  if (auto usable = check_path_text(path); !usable) return fail(usable.error());
  Dir dir(::opendir(path.c_str()));
  if (dir.dir == nullptr) {
    return fail(AppError::io("Failed to read dir: " + os_error_text(errno)));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (config::utf8_error(name)) continue;
    if (!is_regular_file_following_links(join(path, name))) continue;
    names.emplace_back(name);
  }
  return names;
}

Result<std::vector<std::uint8_t>> read_local_file(const std::string& path, std::uint64_t limit) {
  if (auto usable = check_path_text(path); !usable) return fail(usable.error());
  auto failed = [](std::string detail) {
    return fail(AppError::io("Failed to read file: " + detail));
  };
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return failed(os_error_text(errno));
  struct stat st {};
  // Checked on the open descriptor rather than the path, so the type and size belong to the file
  // that is read even if the path is replaced meanwhile.
  if (::fstat(file.fd, &st) != 0) return failed(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return failed(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");
  const auto too_large = [&] {
    return failed(fmt::format("file is larger than the limit of {} bytes", limit));
  };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  // Non-blocking mode was only for the open; from here on the file is known to be regular.
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  // The size can change while reading (and files in /proc report 0): read to
  // the end, never past the limit.
  for (;;) {
    if (used == bytes.size()) {
      if (used > limit) return too_large();
      // The buffer doubles, to at least 64 KiB, but stops at limit + 1: that one extra byte
      // separates a file of exactly limit bytes from a longer one. Under the default limit a
      // 100-byte file fills its first buffer, grows it to 65536, reads 0 and is cut back to 100.
      bytes.resize(std::min<std::uint64_t>(std::max<std::size_t>(used * 2, 64 * 1024), limit + 1));
    }
    const ssize_t n = ::read(file.fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(os_error_text(errno));
    }
    // The free space is never zero here, since a full buffer was grown above, so 0 can only mean
    // the end of the file.
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return too_large();
  bytes.resize(used);
  return bytes;
}

bool check_path_is_dir(std::string_view path) {
  if (!check_path_text(path)) return false;
  struct stat st {};
  // The copy supplies the terminating NUL, which a string_view does not promise.
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool check_path_exists(std::string_view path) {
  if (!check_path_text(path)) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

// --- the log directory ---------------------------------------------------------------------

Result<void> clear_log_files(const std::filesystem::path& log_dir) {
  struct stat st {};
  if (::stat(log_dir.c_str(), &st) != 0) return {};
  Dir dir(::opendir(log_dir.c_str()));
  if (dir.dir == nullptr) {
    return fail(AppError::io("Failed to read log dir: " + os_error_text(errno)));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.dir);
    if (entry == nullptr) {
      if (errno != 0) return fail(AppError::io("Failed to read log dir: " + os_error_text(errno)));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = join(log_dir.string(), name);
    if (!is_regular_file_following_links(full)) continue;
    // full was built from the raw bytes, so only the comparisons below see the blanked name, while
    // unlink still gets the real one.
    if (config::utf8_error(name)) name = {};
    if (name == logging::kLiveLogName || name == kActiveEngineLog) {
      // Emptied in place: the loggers keep writing to the same file (append mode).
      Fd file(::open(full.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      if (file.fd < 0) {
        return fail(AppError::io("Failed to clear active log: " + os_error_text(errno)));
      }
      continue;
    }
    // Class 2 files stay; any other class goes on to deletion. The active logs were dealt with
    // above and never get as far as unlink.
    if (diagnostics::classify_log_file_name(name) == 2) continue;
    if (::unlink(full.c_str()) != 0) {
      return fail(AppError::io("Failed to remove rotated log: " + os_error_text(errno)));
    }
  }
  return {};
}

// --- what opening would do -----------------------------------------------------------------

bool opening_would_execute(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  // A link's own name and its target's: either may decide the type.
  std::error_code ec;
  // When the target cannot be resolved, the path's own name stands in for it.
  const auto target = std::filesystem::canonical(path, ec);
  const std::string name = path.filename().string();
  const std::string target_name = ec ? name : target.filename().string();
  if (ends_with_ignoring_case(name, ".desktop") ||
      ends_with_ignoring_case(target_name, ".desktop")) {
    return true;
  }

  // If the file cannot be opened or read, used stays 0 and the guess below rests on the names
  // alone.
  std::array<char, kSniffBytes> head{};
  std::size_t used = 0;
  {
    Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd >= 0) {
      const ssize_t n = ::read(file.fd, head.data(), head.size());
      if (n > 0) used = static_cast<std::size_t>(n);
    }
  }
  if (used >= 2 && head[0] == '#' && head[1] == '!') return true;

  // Each name is tried with the same content: a link photo.jpg to run.py is guessed under both
  // names, and one match is enough.
  for (const auto& guessed_name : {name, target_name}) {
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(
        guessed_name.c_str(), reinterpret_cast<const guchar*>(head.data()), used, &uncertain);
    bool runs = false;
    for (const char* candidate : kExecutableTypes) {
      // Subtypes of the listed types match too. The answer is kept in runs so that the guessed
      // type is freed before returning.
      if (type != nullptr && g_content_type_is_a(type, candidate)) {
        runs = true;
        break;
      }
    }
    g_free(type);
    if (runs) return true;
  }
  return false;
}

}  // namespace kestrune::fsops
