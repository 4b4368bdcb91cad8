#pragma once
// Pausing and resuming engine tasks, one at a time and all together, with the
// program's own bookkeeping kept in step: the deferred mark of BitTorrent
// selection rows, the media set and the recheck of tasks whose files went
// missing. None of these emits an event; the front end sees the engine's
// pause notification (below) and its own list refreshes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/awaitable.h"
#include "app/error.h"
#include "aria2/model/task.h"
#include "services/tasks/policy.h"

namespace kestrune::database {
class DatabaseState;
}

namespace kestrune {
class Shell;
}

namespace kestrune::tasks {

class TaskServiceState;

// What the page hears when a task pauses: the engine's notification, passed
// on, or the program's own for a pause the engine never announces.
inline constexpr std::string_view kDownloadPauseEvent = "aria2-event:download-pause";

// Emits `aria2-event:download-pause` {"gid": gid} to every listener.
[[nodiscard]] Result<void> emit_download_pause_event(Shell& shell, std::string_view gid);

// `history` is the history database, or null when it is not open: then the
// calls that mark or clear the deferred selection rows fail with Database
// "Database is unavailable" (kDatabaseUnavailable) where they reach it.

struct ResumeEligibleResult {
  std::uint64_t resumed = 0;  // tasks the engine was asked to resume
  std::uint64_t blocked = 0;  // paused tasks held back
};

// With a gid: defer its selection row, then "aria2.pause" (or, forced,
// force_pause). Without: defer every selection row, empty the media set and
// force-pause all (per visible active task when hidden tasks exist). Holds the
// operation lock. Returns the engine's text, or "OK".
[[nodiscard]] awaitable<Result<std::string>> pause_tasks(database::DatabaseState* history,
                                                         TaskServiceState& state,
                                                         std::optional<std::string> gid,
                                                         bool force);

// Resumes every paused task that may run (not hidden, no pending file choice,
// no media track choice) in one multicall, then clears the deferred marks.
// Holds the operation lock.
[[nodiscard]] awaitable<Result<ResumeEligibleResult>> resume_eligible_tasks(
    database::DatabaseState* history, TaskServiceState& state);

// Moves the task's gid into the set when it is waiting or active.
void filter_pausable_tasks(GidSet& targets, aria2::Aria2Task task);

// How long `force_pause_all` waits for its targets to stop.
struct PauseAllWait {
  int checks = 100;
  std::chrono::milliseconds interval{50};
};

// Pause all, then wait until none of the tasks that the pause targeted is
// still waiting or active. The wait runs outside the operation lock.
[[nodiscard]] awaitable<Result<std::string>> force_pause_all(database::DatabaseState* history,
                                                             TaskServiceState& state,
                                                             PauseAllWait wait = {});

// The single-task resume of the front end: recheck missing files, unpause,
// clear the deferred mark. Holds the operation lock.
[[nodiscard]] awaitable<Result<std::string>> unpause_task(database::DatabaseState* history,
                                                          TaskServiceState& state, std::string gid);

}  // namespace kestrune::tasks
