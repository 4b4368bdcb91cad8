#pragma once
// Applying a track selection to a media task of the engine: the options a
// Selection becomes, the confirmation that hands them to a task paused for its
// selection (or retries a failed one), and the media option names the task
// monitor copies into a download's history record.
//
//   auto options = media::media_selection_options(selection);
//   auto gid = co_await media::confirm_media_selection(tasks, task, options,
//                                                      media::SelectionOrigin::Submission);
//
// The front end's `aria2_confirm_media` reaches the confirmation through
// tasks::MediaSelectionSeam, filled at setup with media_selection_seam().

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/awaitable.h"
#include "app/error.h"
#include "aria2/model/task.h"
#include "services/media/records.h"
#include "services/tasks/media.h"

namespace kestrune::tasks {
class TaskServiceState;
}

namespace kestrune::media {

// Who asks for a confirmation.
enum class SelectionOrigin : std::uint8_t {
  Command,     // the front end: a task in status error is retried
  Submission,  // POST /probes/{id}/submit: a task in status error is refused
  Policy,      // the automatic selection: refused on error, and the task must stay managed
};

inline constexpr std::string_view kOptionsNotObject = "Media options must be an object";
inline constexpr std::string_view kNotMediaPresentation = "The task is not a media presentation";
inline constexpr std::string_view kInspectionPausing = "Media inspection is still pausing";
inline constexpr std::string_view kSelectionInterrupted = "Media selection was interrupted";
inline constexpr std::string_view kCannotStartFrom = "Media task cannot start from ";

// Every key present, every value a string ("none" for a track left out,
// plain decimal times), media-pause-after-probe "false".
[[nodiscard]] nlohmann::json media_selection_options(const Selection& selection);

// Applies `options` (which must be an object) to a media task: a task paused
// with media state "awaiting-selection" or "paused" gets the options, then is
// resumed and the engine session saved; a task already running or complete
// is only saved; a failed one is retried with the options when the front end
// asks. media-pause-after-probe is always sent as "false". Refusals are Aria2
// errors with the texts above; a failed engine call ends it with that call's
// error. Answers the task's gid.
[[nodiscard]] awaitable<Result<std::string>> confirm_media_selection(tasks::TaskServiceState& tasks,
                                                                     aria2::Aria2Task task,
                                                                     nlohmann::json options,
                                                                     SelectionOrigin origin);

// The seam value for tasks::MediaSelectionSeam: the automatic flag chooses the
// policy origin, otherwise the command's.
[[nodiscard]] tasks::MediaSelectionSeam media_selection_seam();

// The nine option names that make a task's media choice: media, media-video,
// media-audio, media-format, media-end-time, media-subtitles,
// media-start-time, media-record-time, media-pause-after-probe.
[[nodiscard]] bool is_media_option_name(std::string_view key);

// Advances `it` past the next member of the option map whose key is a media
// option name and answers it; nothing once `end` is reached. Called again with
// the same iterator it yields the next one, in the map's key order.
[[nodiscard]] std::optional<std::pair<std::string, nlohmann::json>> find_media_option_key(
    nlohmann::json::const_iterator& it, nlohmann::json::const_iterator end);

}  // namespace kestrune::media
