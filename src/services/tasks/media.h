#pragma once
// The media task commands' work: retry and finish media tasks through the
// engine's media methods, and confirm a probed task's track selection through
// the media capture.
//
// The media capture owns `confirm_media_selection`. It reaches the task
// service through MediaSelectionSeam, a managed state the media capture fills
// at setup:
//
//   app.emplace<tasks::MediaSelectionSeam>().confirm = media::confirm_media_selection;
//
// Until it does, confirming answers Aria2 "Media selection is not available"
// (after reading the task, so an unknown gid still fails with the engine's error).

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "aria2/model/task.h"
#include "services/tasks/deletion.h"

namespace kestrune {
class App;
}

namespace kestrune::tasks {

class TaskServiceState;

inline constexpr std::string_view kMediaSelectionUnavailable = "Media selection is not available";

// Applies a media selection to an engine task: the state, the task as
// "aria2.tellStatus" returned it, the options and the automatic flag; answers
// the task's gid.
using ConfirmMediaSelectionFn = std::function<awaitable<Result<std::string>>(
    TaskServiceState&, aria2::Aria2Task, nlohmann::json, bool)>;

struct MediaSelectionSeam {
  ConfirmMediaSelectionFn confirm;
};

// "aria2.finishMedia" for each gid in turn; a failure is logged as
// "aria2:batch-operation-failed gid={} error={}" and the loop goes on.
[[nodiscard]] awaitable<BatchTaskResult> batch_finish_media(TaskServiceState& state,
                                                            std::vector<std::string> gids);

// tell_status, then the media capture's confirmation with the automatic flag
// off (a user's confirmation retries a failed media task).
[[nodiscard]] awaitable<Result<std::string>> confirm_media(App& app, TaskServiceState& state,
                                                           std::string gid, nlohmann::json options);

}  // namespace kestrune::tasks
