#include "app/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrune {

namespace fs = std::filesystem;

namespace {

Result<void> chmod_error(const fs::path& path, int err) {
  return fail(AppError::io("Failed to secure " + path.string() + ": " + std::strerror(err)));
}

// Drops the group and other bits of a regular file or directory (not following links).
Result<void> drop_shared_bits(const fs::path& path, bool directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return chmod_error(path, errno);
  const bool kind_ok = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!kind_ok || (st.st_mode & 077) == 0) return {};
  const mode_t mode = directory ? 0700 : (st.st_mode & 0700);
  if (::chmod(path.c_str(), mode) != 0) return chmod_error(path, errno);
  return {};
}

}  // namespace

Result<void> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(AppError::io("Failed to create " + dir.string() + ": " + ec.message()));
  // A directory reached through a link is the user's choice of place; its own mode is kept.
  if (fs::is_symlink(dir, ec)) return {};
  if (auto secured = drop_shared_bits(dir, true); !secured) return secured;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (auto secured = drop_shared_bits(entry.path(), false); !secured) return secured;
  }
  return {};
}

Result<void> make_private_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EEXIST) {
    return fail(AppError::io("Failed to create " + file.string() + ": " + std::strerror(errno)));
  }
  return drop_shared_bits(file, false);
}

}  // namespace kestrune
