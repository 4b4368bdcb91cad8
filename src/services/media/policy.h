#pragma once
// The automatic media selection: media downloads whose tracks the program
// chooses itself (selection-managed tasks of the task service) are confirmed
// with the engine's own choice as soon as the engine pauses them for their
// selection, and handed back to normal treatment once there is nothing more
// to do for them.
//
//   co_await tasks::set_media_task(tasks->policy, gid, true);   // before the engine task exists
//   ...
//   media::spawn_media_policy(app, tasks);
//
// At most one policy task runs; it ends once no task is selection-managed.
// Each pass takes one task snapshot, confirms waiting tasks one after the
// other, releases finished, failed, otherwise paused, non-media and long
// missing tasks, announces the first release of the pass with
// `aria2-event:download-pause`, and sleeps a second (two after a failed
// snapshot) on the application's clock.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "app/awaitable.h"

namespace kestrune {
class App;
}
namespace kestrune::tasks {
class TaskServiceState;
}

namespace kestrune::media {

inline constexpr std::string_view kPolicyLogTarget = "kestrune_lib::services::media::policy";
inline constexpr auto kPolicyPassPause = std::chrono::seconds(1);
inline constexpr auto kPolicySnapshotRetry = std::chrono::seconds(2);
// A managed task the engine does not list is released after this long.
inline constexpr auto kPolicyMissingGrace = std::chrono::seconds(30);

// Starts the policy task unless one runs already; never fails.
void spawn_media_policy(App& app, std::shared_ptr<tasks::TaskServiceState> tasks);

// The task body, for spawn_media_policy.
[[nodiscard]] awaitable<void> media_policy_task(App& app,
                                                std::shared_ptr<tasks::TaskServiceState> tasks);

// A completedLength that counts: an optional "+", then digits only, within 64
// bits; nothing otherwise.
[[nodiscard]] std::optional<std::uint64_t> parse_completed_length(std::string_view text);

}  // namespace kestrune::media
