#pragma once
// The front end's questions about local paths: list a directory's files, read
// a file's bytes, test a path, clear the log directory, and whether opening a
// path with its default application would run code.
//
//   auto names = fsops::list_dir_files("/home/me/Downloads");   // regular files only
//   auto bytes = fsops::read_local_file("/home/me/a.torrent");  // at most 64 MiB

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace kestrune::fsops {

// The page gets a file as a JSON array of numbers (about four bytes of text per
// byte): a huge file must not become a gigabyte reply.
inline constexpr std::uint64_t kReadLocalFileLimitBytes = 64ull * 1024 * 1024;

// Blocking. The bare names of the entries that are regular files after
// following symbolic links, in the order the file system gives them; names
// that are not UTF-8 and entries that cannot be read are left out.
// Error: Io "Failed to read dir: {}".
[[nodiscard]] Result<std::vector<std::string>> list_dir_files(const std::string& path);

// Blocking. The whole file, following symbolic links. Only a regular file is
// read (a FIFO or a device would block or never end), and only up to `limit`
// bytes. Error: Io "Failed to read file: {}".
[[nodiscard]] Result<std::vector<std::uint8_t>> read_local_file(
    const std::string& path, std::uint64_t limit = kReadLocalFileLimitBytes);

// Following symbolic links; false for every error. A path holding a NUL byte
// names no file, so it is false too.
[[nodiscard]] bool check_path_is_dir(std::string_view path);
[[nodiscard]] bool check_path_exists(std::string_view path);

// Empties the two active logs (kestrune.log, vantoro.log) in place and deletes
// the rotated ones; leaves every other file. A missing directory is nothing to
// clear. Errors: Io "Failed to read log dir: {}", "Failed to clear active log:
// {}", "Failed to remove rotated log: {}" (files handled before stay handled).
[[nodiscard]] Result<void> clear_log_files(const std::filesystem::path& log_dir);

// Whether handing `path` to the desktop's default application could run code
// rather than show it: a desktop entry, a script (#!), an executable file or a
// type the desktop runs (executables, shared libraries, installers, Java
// archives). Directories and unreadable entries count as safe to open; the
// caller reveals the others in the file manager instead.
[[nodiscard]] bool opening_would_execute(const std::filesystem::path& path);

}  // namespace kestrune::fsops
