#pragma once
// ED2K keyword searches. The engine runs each search as a task of its own; the
// program gives every search a fresh directory under the temporary-files
// directory (the task's "dir"), remembers which directory belongs to which
// search, and removes it when the search is cleaned up or fails to start.
//
//   auto gid = co_await tasks::start_ed2k_search(app, state, "linux iso", std::nullopt);
//   auto results = co_await tasks::get_ed2k_search_results(state, *gid);
//   co_await tasks::end_ed2k_search(state, *gid);
//
// Leftover search directories (of an earlier run, or of searches whose start
// failed half way) are swept at every search start. A directory that belongs
// to a search still running (registered, or being started right now) is never
// swept, and the sweep's recursive removal never follows a symbolic link.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/awaitable.h"
#include "app/error.h"

namespace kestrune {
class App;
}

namespace kestrune::tasks {

class TaskServiceState;

inline constexpr std::string_view kEd2kSearchDirPrefix = "kestrune-ed2k-search-";
inline constexpr std::size_t kEd2kSearchDirRandomChars = 6;
// Names tried before a search start gives up on finding a free one.
inline constexpr int kEd2kSearchDirAttempts = 65536;
// Nesting the sweep descends into; deeper trees stay (each level holds a descriptor).
inline constexpr int kEd2kSweepMaxDepth = 64;

// --- engine calls -----------------------------------------------------------------

// "aria2.ed2kSearch" with [keyword, options]; the engine's text result is the gid.
[[nodiscard]] awaitable<Result<std::string>> ed2k_search(TaskServiceState& state,
                                                         std::string keyword,
                                                         nlohmann::json options);
// "aria2.getEd2kSearchResults" with [gid]; the value as the engine sent it.
[[nodiscard]] awaitable<Result<nlohmann::json>> get_ed2k_search_results(TaskServiceState& state,
                                                                        std::string gid);
// force_remove, and only when that fails remove_download_result; failures are
// debug lines only.
awaitable<void> cleanup_ed2k_search(TaskServiceState& state, std::string gid);

// --- the commands' work -------------------------------------------------------------

// Trims the keyword (blank: Aria2 "ED2K search keyword is empty", nothing
// touched), sweeps leftovers, creates the search directory, builds the
// options (the caller's object or {}, "dir" replaced, bootstrap lists added)
// and starts the search. On failure the new directory is removed again.
[[nodiscard]] awaitable<Result<std::string>> start_ed2k_search(
    App& app, TaskServiceState& state, std::string keyword, std::optional<nlohmann::json> options);
// cleanup_ed2k_search, then release_ed2k_search_temp_dir. Never fails.
awaitable<void> end_ed2k_search(TaskServiceState& state, std::string gid);

// --- search directories ---------------------------------------------------------------

// The `tempFilesDir` preference when it is a string that is not blank (trimmed),
// else TMPDIR, else "/tmp". Resolved anew at each call.
[[nodiscard]] std::filesystem::path ed2k_search_temp_dir(App& app);
// Removes every "kestrune-ed2k-search-*" entry of the temporary-files
// directory except those of searches still running. Never fails.
void sweep_ed2k_search_temp_dirs(App& app);
// A search directory being started: kept out of every sweep while this object
// lives. Only create_ed2k_search_temp_dir makes one, registering the directory
// under the same lock as it creates it, so no concurrent sweep sees it unowned.
class StartingSearchDir {
 public:
  ~StartingSearchDir();
  StartingSearchDir(StartingSearchDir&& other) noexcept;
  StartingSearchDir& operator=(StartingSearchDir&&) = delete;
  StartingSearchDir(const StartingSearchDir&) = delete;
  StartingSearchDir& operator=(const StartingSearchDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<StartingSearchDir> create_ed2k_search_temp_dir(App& app);
  explicit StartingSearchDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;  // empty once moved from
};

// A new, empty search directory inside the temporary-files directory (made
// absolute against the current directory). Io "{reason} at path \"{path}\"".
[[nodiscard]] Result<StartingSearchDir> create_ed2k_search_temp_dir(App& app);

// The registry of running searches (gid -> directory). A gid that is empty or
// not all hexadecimal digits is ignored by both.
void remember_ed2k_search_temp_dir(std::string_view gid, const std::filesystem::path& path);
// Takes the gid's entry out and removes its directory (after the lock is released).
void release_ed2k_search_temp_dir(std::string_view gid);
// The registered directory of a gid, if any (tests and diagnostics).
[[nodiscard]] std::optional<std::filesystem::path> registered_ed2k_search_temp_dir(
    std::string_view gid);

// Removes the directory with everything in it without following any symbolic
// link (a link at the path itself is removed, not followed). A missing path is
// no error; other failures are a debug line. Never fails.
void cleanup_ed2k_search_temp_dir(const std::filesystem::path& path);

}  // namespace kestrune::tasks
