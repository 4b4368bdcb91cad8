#pragma once
// The engine session file across starts: aria2c rewrites it from what it
// loaded, so a file it could not read would be emptied at the next save. The
// file as it was at start is kept beside it, one generation deep.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vantoro {

inline constexpr std::string_view kPreviousSessionSuffix = ".previous";

// The number of downloads a session text holds: its lines that start a
// download (the URI lines; option lines are indented, comments start with '#').
[[nodiscard]] std::size_t count_session_tasks(std::string_view text);

// Copies `path` to `path` + ".previous" (0600, written whole and renamed into
// place) and returns the number of downloads it holds. An empty or missing
// file leaves an earlier copy alone and counts 0.
[[nodiscard]] std::expected<std::size_t, std::string> keep_previous_session(
    const std::string& path);

}  // namespace vantoro
