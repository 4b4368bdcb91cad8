#include "app/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace kestrune {

namespace {

char random_alnum(std::mt19937_64& rng) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return kChars[std::uniform_int_distribution<std::size_t>(0, kChars.size() - 1)(rng)];
}

}  // namespace

bool write_all_to_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

std::expected<void, AtomicWriteError> replace_file_atomically(const std::filesystem::path& target,
                                                              std::string_view bytes, mode_t mode) {
  const std::filesystem::path dir =
      target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path temp;
  int fd = -1;
  // A taken name is simply retried with fresh letters; the bound only guards
  // against a directory that refuses every name for the same reason.
  for (int attempt = 0; attempt < 128 && fd < 0; ++attempt) {
    std::string name = ".tmp";
    for (int k = 0; k < 6; ++k) name += random_alnum(rng);
    temp = dir / name;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(AtomicWriteError{AtomicStep::Create, os_error_text(errno)});

  auto fail_at = [&](AtomicStep step) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(AtomicWriteError{step, os_error_text(err)});
  };
  if (!write_all_to_fd(fd, bytes)) return fail_at(AtomicStep::Write);
  if (::fsync(fd) != 0) return fail_at(AtomicStep::Sync);
  if (::fchmod(fd, mode) != 0) return fail_at(AtomicStep::Chmod);
  if (::close(fd) != 0) {
    fd = -1;
    return fail_at(AtomicStep::Write);
  }
  fd = -1;
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail_at(AtomicStep::Rename);
  // Make the rename itself durable; a failure here cannot undo it, so it is not reported.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace kestrune
