#pragma once
// The engine session file across starts: aria2c rewrites it from what it
// loaded, so a file it could not read would be emptied at the next save. The
// file as it was at start is kept beside it, one generation deep.
//
// aria2c saves its session, passwords included, to a private file of its own
// (kAria2cSessionSuffix); only the adapter writes the session file, through
// the filter below, so no password ever lands there.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vantoro {

inline constexpr std::string_view kPreviousSessionSuffix = ".previous";
// Beside the session file: where aria2c itself saves.
inline constexpr std::string_view kAria2cSessionSuffix = ".aria2c";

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
// entries get "max-tries=0" back), those waiting for their next try sit
// paused in aria2c (their entries lose "pause=true", so they start again),
// and those `dropped` are never to start again by themselves (finished ones
// aria2c still seeds, and those of a session someone removed).
struct SessionMarks {
  std::set<std::string> retry_forever;
  std::set<std::string> waiting;
  std::set<std::string> dropped;
  // Those whose finite tries the adapter paces: their max-tries as set.
  std::map<std::string, std::string> max_tries;
};

// The session text without its password option lines, with `marks` applied.
[[nodiscard]] std::string mark_session(std::string_view text, const SessionMarks& marks);

// The whole file, or nothing when it cannot be read.
[[nodiscard]] std::optional<std::string> read_session_text(const std::string& path);

// The gids of a session text's downloads.
[[nodiscard]] std::set<std::string> session_gids(std::string_view text);

// Writes what aria2c saved into the session file, filtered, atomically (0600).
// A session file that went away since the publisher last wrote it was removed
// on purpose (a reset of the engine's state): the downloads it held are not
// written again, while those added since are.
class SessionPublisher {
 public:
  explicit SessionPublisher(std::string path) : path_(std::move(path)) {}

  // What the session file holds now (at start).
  void adopt(std::string_view text);
  // A download whose entry is never written again.
  void drop(const std::string& gid) { dropped_.insert(gid); }
  [[nodiscard]] const std::set<std::string>& dropped() const { return dropped_; }

  // Returns whether the file changed.
  [[nodiscard]] std::expected<bool, std::string> publish(std::string_view saved,
                                                         SessionMarks marks);

 private:
  std::string path_;
  std::set<std::string> dropped_;
  std::set<std::string> written_gids_;
  std::string written_;
  bool has_written_ = false;
};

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

// Downloads saved with a max-tries of 2 or more whose tries the adapter
// paces: aria2c gets one try at a time. Returns the text and their tries.
// Those of `forever` (retried forever, with aria2c's burst) are left alone.
struct PacedSession {
  std::string text;
  std::map<std::string, std::uint32_t> tries;
};
[[nodiscard]] PacedSession take_paced_tries(std::string_view text,
                                            const std::set<std::string>& forever = {});

struct PreparedSession {
  std::set<std::string> held_gids;                  // waiting for their password
  std::set<std::string> forever_gids;               // retried forever
  std::map<std::string, std::uint32_t> paced_gids;  // their tries paced by the adapter
};

// strip_session_secrets, hold_login_tasks, take_retry_forever and (with
// `pace`) take_paced_tries on the file at `path`.
[[nodiscard]] std::expected<PreparedSession, std::string> prepare_session_file(
    const std::string& path, bool pace = false);

}  // namespace vantoro
