#pragma once
// The engine session file across starts: aria2c rewrites it from what it
// loaded, so a file it could not read would be emptied at the next save. The
// file as it was at start is kept beside it, one generation deep.

#include <cstddef>
#include <expected>
#include <set>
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

// Task options that hold a password: aria2c saves them in the session in the
// clear, so they never stay there and never leave the adapter in a reply.
[[nodiscard]] bool is_secret_option(std::string_view key);

// The session text without its password option lines.
[[nodiscard]] std::string strip_session_secrets(std::string_view text);

// What the adapter knows of downloads better than the session aria2c saves:
// those it retries forever run in aria2c with a finite burst of tries (their
// entries get "max-tries=0" back), and those waiting for their next try sit
// paused in aria2c (their entries lose "pause=true", so they start again).
struct SessionMarks {
  std::set<std::string> retry_forever;
  std::set<std::string> waiting;
};

// The session text without its password option lines, with `marks` applied.
[[nodiscard]] std::string mark_session(std::string_view text, const SessionMarks& marks);

// Removes the password option lines from the session file at `path` and
// applies `marks` (written whole, 0600, and renamed into place). Returns
// whether the file changed.
[[nodiscard]] std::expected<bool, std::string> strip_session_file(const std::string& path,
                                                                  const SessionMarks& marks = {});

// Downloads that log in (an http-user or ftp-user option) lost their password
// with the session; they start paused until the password comes back. Writes
// "pause=true" into those not paused already and returns their gids.
struct HeldSession {
  std::string text;
  std::set<std::string> held_gids;
};
[[nodiscard]] HeldSession hold_login_tasks(std::string_view text);

// Downloads saved with "max-tries=0" are retried forever by the adapter; aria2c
// gets its finite burst of tries for them. Returns the text and their gids.
struct ForeverSession {
  std::string text;
  std::set<std::string> gids;
};
[[nodiscard]] ForeverSession take_retry_forever(std::string_view text);

struct PreparedSession {
  std::set<std::string> held_gids;     // waiting for their password
  std::set<std::string> forever_gids;  // retried forever
};

// strip_session_secrets, hold_login_tasks and take_retry_forever on the file at `path`.
[[nodiscard]] std::expected<PreparedSession, std::string> prepare_session_file(
    const std::string& path);

}  // namespace vantoro
