/*
 * Reads and writes whole files through POSIX descriptors, and checks or repairs text as UTF-8. One
 * scanner, next_fault, finds malformed sequences: utf8_error asks it for the first, while
 * path_to_string_lossy calls it repeatedly and resumes after each fault. File failures come back
 * as the system's error text, so errno is saved before a clean-up call can change it.
 */
#include "services/config/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrune::config {

namespace {

// --- UTF-8 scanning ---------------------------------------------------------

struct Utf8Fault {
  std::size_t index;
  std::size_t length;  // 0: the text ends inside a sequence
};

bool in(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

// First malformed sequence at or after `from` (RFC 3629: no overlongs, no
// surrogates, nothing above U+10FFFF).
std::optional<Utf8Fault> next_fault(std::string_view s, std::size_t from, std::size_t* valid_end) {
  std::size_t i = from;
  const std::size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only begin overlong forms, so two-byte leads start at 0xC2.
    if (in(b, 0xC2, 0xDF)) {
      width = 2;
    } else if (in(b, 0xE0, 0xEF)) {
      width = 3;
      // Four leads narrow the range of the second byte: E0 A0 is the first three-byte form that is
      // not overlong, ED 9F the last before the surrogates, F0 90 starts at U+10000 and F4 8F ends
      // at U+10FFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (in(b, 0xF0, 0xF4)) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      *valid_end = i;
      return Utf8Fault{i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) {
        *valid_end = i;
        return Utf8Fault{i, 0};
      }
      const auto c = static_cast<unsigned char>(s[i + k]);
      const bool ok = k == 1 ? in(c, lo, hi) : in(c, 0x80, 0xBF);
      if (!ok) {
        *valid_end = i;
        // The length covers the lead and the good bytes after it, not the offending one, which may
        // start a new character: E2 82 41 gives length 2, and the "A" is scanned again.
        return Utf8Fault{i, k};
      }
    }
    i += width;
  }
  *valid_end = n;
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
  // Truncation happens at open, so a later failure leaves the file empty or partial. The umask may
  // trim the mode given here.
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
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t valid_end = 0;
  auto fault = next_fault(bytes, 0, &valid_end);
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
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t valid_end = 0;
    auto fault = next_fault(raw, pos, &valid_end);
    out.append(raw, pos, valid_end - pos);
    if (!fault) break;
    out += "\xEF\xBF\xBD";
    // Resumes just past the fault: "a", FF, "b" appends "a" and U+FFFD, then continues at index 2
    // with "b". A sequence cut off by the end gets one replacement and ends the loop.
    pos = fault->length == 0 ? raw.size() : fault->index + fault->length;
  }
  return out;
}

std::optional<std::uint64_t> file_modified_millis(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Negative seconds would wrap to a huge number in the unsigned cast below.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

}  // namespace kestrune::config
