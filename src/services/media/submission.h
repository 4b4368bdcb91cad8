#pragma once
// Submitting a probed operation's selection, cancelling operations and
// discarding their engine tasks.
//
//   auto reply = co_await media::start_media_submission(runtime, starting);  //
//   {"gid","id","submissionId"} auto cancelled = co_await media::cancel_media_operation(*runtime,
//   id); co_await media::discard_media_task(*runtime, operation.gid);
//
// Every change of an operation is journalled before the operations table
// changes; a journal failure leaves the table as it was. None of these
// functions logs.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "app/awaitable.h"
#include "services/media/errors.h"
#include "services/media/operation.h"
#include "services/media/uuid.h"

namespace kestrune::media {

struct MediaRuntime;

// {"gid": ..., "id": ..., "submissionId": ... or null}.
[[nodiscard]] nlohmann::json submission_reply_json(const Operation& operation);

// Applies the selection of an operation in state starting to its paused probe
// task and marks it submitted, under the runtime's submission lock for the
// whole course: source_expired when the engine no longer has the (hidden)
// probe task, unavailable when the engine cannot be read or refuses,
// not_found when the operation left the table meanwhile, conflict without a
// selection. A failure leaves the operation starting. Shows the task in the
// task lists once submitted.
[[nodiscard]] awaitable<MediaResult<nlohmann::json>> start_media_submission(
    std::shared_ptr<MediaRuntime> runtime, Operation operation);

// Marks an operation cancelled: {"id": ..., "state": "cancelled"}. An unknown
// id leaves a fresh cancelled record behind (unavailable when the table is
// full); a starting operation is unavailable; a submitted one answers its
// submission reply with "state": "submitted". The engine task is not touched.
[[nodiscard]] awaitable<MediaResult<nlohmann::json>> cancel_media_operation(MediaRuntime& runtime,
                                                                            Uuid id);

// Removes a hidden probe task and its result from the engine. A gid the
// engine does not know, or a task that is not hidden, is left alone.
// unavailable when an engine call fails.
[[nodiscard]] awaitable<MediaResult<void>> discard_media_task(MediaRuntime& runtime,
                                                              std::string gid);

}  // namespace kestrune::media
