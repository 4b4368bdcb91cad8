#include "services/config/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"

namespace kestrune::config {

namespace {

// --- UTF-8 scanning ---------------------------------------------------------

struct Utf8Fault {
  std::size_t index;
  std::size_t length;  // 0: the text ends inside a sequence
};

// The first sequence that is not well formed, if any.
std::optional<Utf8Fault> first_fault(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Sequence seq = utf8::decode(s, i);
    if (seq.form == utf8::Form::Cut) return Utf8Fault{i, 0};
    if (seq.form == utf8::Form::Invalid) return Utf8Fault{i, seq.length};
    i += seq.length;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> read_file_bytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::string> write_file_bytes(const fs::path& path, std::string_view bytes,
                                                  mode_t mode, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // An existing file gets the mode too, before anything is written to it. A
  // file system without modes refuses; the write goes on.
  (void)::fchmod(fd, mode);
  if (!write_all_to_fd(fd, bytes) || (sync && ::fsync(fd) != 0)) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto fault = first_fault(bytes);
  if (!fault) return std::nullopt;
  if (fault->length == 0) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length,
                     fault->index);
}

std::expected<std::string, std::string> read_file_utf8(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (utf8_error(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

std::string path_to_string_lossy(const fs::path& path) {
  return utf8::make_valid(path.native());
}

std::optional<std::uint64_t> file_modified_millis(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

}  // namespace kestrune::config
