#pragma once
// Writing a file so that no reader ever sees it half written (a temporary
// file in the same directory, flushed to disk, then renamed over the target),
// and the operating system's error texts these writes report. Every layer
// writes its files through this.
//
//   auto written = replace_file_atomically(path, text, 0600);
//   if (!written) log(written.error().message);

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrune {

// "No such file or directory (os error 2)": the operating system's text for errno `err`.
[[nodiscard]] std::string os_error_text(int err);
[[nodiscard]] std::string os_error_text(const std::error_code& ec);

// Writes all of `bytes` to `fd`, retrying after interruptions; false with errno set.
[[nodiscard]] bool write_all_to_fd(int fd, std::string_view bytes);

// Which step of an atomic replacement failed.
enum class AtomicStep { Create, Write, Sync, Chmod, Rename };

struct AtomicWriteError {
  AtomicStep step;
  std::string message;  // the system's error text
};

// Writes `bytes` to a new exclusive ".tmpXXXXXX" file beside `target`, flushes
// it to disk, gives it `mode` and renames it over `target`. On failure the
// temporary file is removed and any previous `target` stays as it was. The
// directory must exist.
[[nodiscard]] std::expected<void, AtomicWriteError> replace_file_atomically(
    const std::filesystem::path& target, std::string_view bytes, mode_t mode);

}  // namespace kestrune
