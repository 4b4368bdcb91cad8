#pragma once
// Small file helpers shared by the configuration stores, the engine
// configuration writer and the peer block-list cache: whole-file reads, UTF-8
// checks, and (from app/) the atomic replacement.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/atomic_file.h"

namespace kestrune::config {

namespace fs = std::filesystem;

// The whole file as bytes, or the system's error text.
[[nodiscard]] std::expected<std::string, std::string> read_file_bytes(const fs::path& path);

// Creates or truncates `path` and writes `bytes` (a new file gets `mode`);
// optionally flushes it to disk. Error: the system's text.
[[nodiscard]] std::expected<void, std::string> write_file_bytes(const fs::path& path,
                                                                std::string_view bytes, mode_t mode,
                                                                bool sync);

// Nothing when `bytes` is valid UTF-8; else the decoder's description
// ("invalid utf-8 sequence of 1 bytes from index 3").
[[nodiscard]] std::optional<std::string> utf8_error(std::string_view bytes);

// The whole file as UTF-8 text; a file that is not UTF-8 gives
// "stream did not contain valid UTF-8".
[[nodiscard]] std::expected<std::string, std::string> read_file_utf8(const fs::path& path);

// Path as text, each invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string path_to_string_lossy(const fs::path& path);

// The modification time of `path` (following links) in Unix milliseconds:
// whole seconds x 1000 + nanoseconds / 1,000,000. Nothing when it cannot be
// read or lies before 1970.
[[nodiscard]] std::optional<std::uint64_t> file_modified_millis(const fs::path& path);

// The atomic replacement and the system's error texts live in app/atomic_file.h.
using kestrune::AtomicStep;
using kestrune::AtomicWriteError;
using kestrune::os_error_text;
using kestrune::replace_file_atomically;

}  // namespace kestrune::config
