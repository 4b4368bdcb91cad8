/*
 * Turns a track selection into engine options and applies them to a media task.
 * confirm_media_selection chooses from the task's status, its media state and the origin whether
 * to retry, apply and resume, only save, or refuse. The paths that succeed end by saving the
 * session and answer with the gid. The choice rests on the task as it was handed in, so the
 * resuming path compares the engine generation again after its first wait. The option key lookup
 * at the end works separately, over an option map.
 */
#include "services/media/selection.h"

#include <array>

#include "services/tasks/policy.h"
#include "services/tasks/task_service.h"

namespace kestrune::media {

using nlohmann::json;

namespace {

// media_selection_options writes eight of these names; "media" is the one it leaves out.
constexpr std::array<std::string_view, 9> kMediaOptionNames{
    "media",
    "media-video",
    "media-audio",
    "media-format",
    "media-end-time",
    "media-subtitles",
    "media-start-time",
    "media-record-time",
    "media-pause-after-probe",
};

std::string track_or_none(const std::optional<std::string>& id) {
  return id ? *id : std::string("none");
}

Result<std::string> refuse(std::string_view text) {
  return fail(AppError::aria2(std::string(text)));
}

// With status "error" and media state "paused" the text reads "Media task cannot start from error
// / paused".
Result<std::string> refuse_start(const aria2::Aria2Task& task, const std::string& media_state) {
  return refuse(std::string(kCannotStartFrom) + task.status + " / " + media_state);
}

// Status "paused" with media state "awaiting-selection" or "paused": the
// options, then (unless the engine restarted or the policy lost the task
// meanwhile) the resumption and the session save.
awaitable<Result<std::string>> apply_and_resume(tasks::TaskServiceState& tasks, std::string gid,
                                                json options, bool awaiting, SelectionOrigin origin,
                                                std::uint64_t generation) {
  // The options go in while the task is still paused; a refusal after this point does not take
  // them back.
  auto changed = co_await tasks::change_option(tasks, gid, std::move(options));
  if (!changed) co_return fail(changed.error());
  if (tasks.generation.load(std::memory_order_acquire) != generation) {
    co_return refuse(kSelectionInterrupted);
  }
  if (origin == SelectionOrigin::Policy) {
    const bool managed = co_await tasks::is_media_task(tasks.policy, gid);
    if (!managed) co_return refuse(kSelectionInterrupted);
  }
  // The start of the download is announced once the engine reports it.
  if (awaiting) co_await tasks::policy_insert_gid(tasks.policy, gid);
  auto resumed = co_await tasks::unpause(tasks, gid);
  if (!resumed) co_return fail(resumed.error());
  // The task has been resumed by now, so an error from the save does not mean that it is still
  // paused.
  auto saved = co_await tasks::save_session(tasks);
  if (!saved) co_return fail(saved.error());
  co_return gid;
}

awaitable<Result<std::string>> retry_failed(tasks::TaskServiceState& tasks, std::string gid,
                                            json options) {
  // Done before the retry, as apply_and_resume does before resuming, so the policy has the gid by
  // the time the engine reports a start.
  co_await tasks::policy_insert_gid(tasks.policy, gid);
  auto retried = co_await tasks::retry_media(tasks, gid, std::move(options));
  if (!retried) co_return fail(retried.error());
  auto saved = co_await tasks::save_session(tasks);
  if (!saved) co_return fail(saved.error());
  co_return gid;
}

// Takes no options: those passed for a task already under way or complete are not applied.
awaitable<Result<std::string>> save_only(tasks::TaskServiceState& tasks, std::string gid) {
  auto saved = co_await tasks::save_session(tasks);
  if (!saved) co_return fail(saved.error());
  co_return gid;
}

// A plain function returning the awaitable, so the seam needs no coroutine lambda.
awaitable<Result<std::string>> confirm_from_seam(tasks::TaskServiceState& tasks,
                                                 aria2::Aria2Task task, json options,
                                                 bool automatic) {
  // The task and options are moved into the confirmation's own parameters, so its coroutine refers
  // to nothing of this function once it has returned; only tasks must outlive it.
  return confirm_media_selection(tasks, std::move(task), std::move(options),
                                 automatic ? SelectionOrigin::Policy : SelectionOrigin::Command);
}

}  // namespace

json media_selection_options(const Selection& selection) {
  json options = json::object();
  options["media-format"] = std::string(format_text(selection.format));
  options["media-video"] = track_or_none(selection.video_id);
  options["media-audio"] = track_or_none(selection.audio_id);
  options["media-subtitles"] = track_or_none(selection.subtitle_id);
  options["media-start-time"] = std::to_string(selection.start_time_seconds);
  options["media-end-time"] = std::to_string(selection.end_time_seconds);
  options["media-record-time"] = std::to_string(selection.record_time_seconds);
  options["media-pause-after-probe"] = "false";
  return options;
}

awaitable<Result<std::string>> confirm_media_selection(tasks::TaskServiceState& tasks,
                                                       aria2::Aria2Task task, json options,
                                                       SelectionOrigin origin) {
  // Must come before the assignment to options below: indexing an array or a string by key would
  // throw, and a null would silently become an object.
  if (!options.is_object()) co_return refuse(kOptionsNotObject);
  if (!task.media) co_return refuse(kNotMediaPresentation);
  const std::string media_state = task.media->state;
  const bool awaiting = media_state == "awaiting-selection";
  // Reached the waiting state but not yet paused by the engine. A task that
  // has stopped (removed, failed) will never pause: it is judged below.
  const bool running = task.status == "active" || task.status == "waiting";
  if (awaiting && running) co_return refuse(kInspectionPausing);

  // Read before the first engine call, so a restart during change_option shows up as a different
  // number in apply_and_resume.
  const std::uint64_t generation = tasks.generation.load(std::memory_order_acquire);
  // The probe started the task with "true"; a confirmed task must not stop again.
  options["media-pause-after-probe"] = "false";

  const std::string& status = task.status;
  // An error from any other origin matches none of the branches below and ends in the final
  // refusal.
  if (status == "error" && origin == SelectionOrigin::Command) {
    co_return co_await retry_failed(tasks, task.gid, std::move(options));
  }
  // Both halves are needed: a paused task whose media state is neither of these two is refused,
  // not resumed.
  if (status == "paused" && (awaiting || media_state == "paused")) {
    co_return co_await apply_and_resume(tasks, task.gid, std::move(options), awaiting, origin,
                                        generation);
  }
  // An active task whose media state is "awaiting-selection" was already refused above, but a
  // complete one in that state still gets here.
  if (status == "active" || status == "waiting" || status == "complete") {
    co_return co_await save_only(tasks, task.gid);
  }
  co_return refuse_start(task, media_state);
}

tasks::MediaSelectionSeam media_selection_seam() {
  return tasks::MediaSelectionSeam{&confirm_from_seam};
}

bool is_media_option_name(std::string_view key) {
  for (const auto name : kMediaOptionNames) {
    if (name == key) return true;
  }
  return false;
}

// With the keys "dir", "media-audio" and "out", the first call skips "dir", answers "media-audio"
// and leaves the iterator on "out"; the second reaches the end and answers nothing. Both iterators
// must belong to the same object.
std::optional<std::pair<std::string, json>> find_media_option_key(json::const_iterator& it,
                                                                  json::const_iterator end) {
  while (it != end) {
    const auto current = it;
    // Advanced before the test, so the caller's iterator is already past a match when it is
    // returned.
    ++it;
    if (is_media_option_name(current.key())) {
      return std::pair<std::string, json>(current.key(), current.value());
    }
  }
  return std::nullopt;
}

}  // namespace kestrune::media
