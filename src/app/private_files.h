#pragma once
// Files only their owner may read: the history, the logs and the settings.

#include <filesystem>

#include "app/error.h"

namespace kestrune {

// The download history, its URLs, the logs and the settings are the user's
// own. Creates `dir` (with its missing parents) and makes it 0700; files
// directly inside it that others may read lose their group and other bits.
// Symbolic links are left alone.
[[nodiscard]] Result<void> make_private_dir(const std::filesystem::path& dir);

// Creates `file` empty with mode 0600 when it does not exist; an existing
// regular file loses its group and other bits. The directory must exist.
[[nodiscard]] Result<void> make_private_file(const std::filesystem::path& file);

}  // namespace kestrune
