/*
 * Checks whether the engine can serve media probes and carries a single probe from its engine task
 * to a recorded outcome. run_media_probe builds the options, adds the task, lets poll_probe ask
 * for its status until there is a result, and hands that to finish_probe. The coroutine's own copy
 * of the operation supplies the id, gid, format and expiry, while the current state is read from
 * the locked operations table. The operation must therefore be in that table as probing before the
 * probe starts, or its outcome is not recorded. The capability check is separate: two engine calls
 * race a deadline, and their answers go through check_media_requirements.
 */
#include "services/media/probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <utility>

#include "app/app.h"
#include "app/log.h"
#include "aria2/model/task.h"
#include "services/media/journal.h"
#include "services/media/runtime.h"
#include "services/media/submission.h"
#include "services/media/validation.h"
#include "services/tasks/task_service.h"

namespace kestrune::media {

using nlohmann::json;

namespace {

constexpr std::string_view kRequiredMediaFeatures[] = {"request-contexts", "stable-track-ids",
                                                       "structured-errors", "captured-inputs"};
constexpr std::string_view kRequiredMethods[] = {"aria2.finishMedia", "aria2.retryMedia"};

bool array_holds(const json& array, std::string_view text) {
  // The is_string test must come first, because get_ref throws on an entry of another type; such
  // entries simply do not match.
  return std::any_of(array.begin(), array.end(), [text](const json& entry) {
    return entry.is_string() && entry.get_ref<const std::string&>() == text;
  });
}

// Thrown inside the capability race so that one failed call ends the wait.
struct EngineCallFailed : std::exception {};

// Turns an error value into an exception, because the `&&` in both_answers cancels the other call
// only when one of them throws. A returned error would count as a normal result.
awaitable<json> version_or_throw(tasks::TaskServiceState& tasks) {
  auto version = co_await tasks::get_version(tasks);
  if (!version) throw EngineCallFailed{};
  co_return std::move(*version);
}

awaitable<std::vector<std::string>> methods_or_throw(tasks::TaskServiceState& tasks) {
  auto methods = co_await tasks::list_methods(tasks);
  if (!methods) throw EngineCallFailed{};
  co_return std::move(*methods);
}

using EngineAnswers = std::pair<json, std::vector<std::string>>;

// Both calls at once; nothing as soon as either fails.
awaitable<std::optional<EngineAnswers>> both_answers(tasks::TaskServiceState& tasks) {
  using namespace asio::experimental::awaitable_operators;
  auto version = version_or_throw(tasks);
  auto methods = methods_or_throw(tasks);
  try {
    auto both = co_await (std::move(version) && std::move(methods));
    co_return EngineAnswers(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// A clock for the program's whole life, held without owning it.
struct NoDelete {
  void operator()(Clock*) const {}
};

// --- the probe task ---------------------------------------------------------------------

// Whether the operation is still in the table and probing.
awaitable<bool> still_probing(MediaRuntime& runtime, Uuid id) {
  // The lock ends with this coroutine, so the answer may be out of date when the caller acts on
  // it. finish_probe tests the state again under a lock it keeps until the outcome is stored.
  auto table = co_await runtime.operations_table.lock();
  auto it = table->find(id);
  co_return it != table->end() && it->second.state == OperationState::Probing;
}

// Polls the engine task until it gives an outcome; nothing when the operation
// stopped probing (or left the table) meanwhile.
awaitable<std::optional<MediaResult<Presentation>>> poll_probe(MediaRuntime& runtime,
                                                               const Operation& operation,
                                                               Clock& clock) {
  for (;;) {
    // Tested before the engine is asked, so a result that turns up too late is not used. With
    // expires_at 10000, a round at 9999 still asks and one at 10000 ends as expired.
    if (clock_unix_ms(clock) >= operation.expires_at) {
      co_return MediaResult<Presentation>(std::unexpected(MediaErrorCode::Expired));
    }
    const bool probing = co_await still_probing(runtime, operation.id);
    if (!probing) co_return std::nullopt;
    auto task = co_await tasks::tell_status(*runtime.task_service, operation.gid);
    // One failed status call ends the probe; there is no second try.
    if (!task) co_return MediaResult<Presentation>(std::unexpected(MediaErrorCode::ProbeFailed));
    if (auto outcome = probe_outcome(*task, operation.format)) co_return outcome;
    co_await clock.sleep(kProbePollInterval);
  }
}

// Records the outcome while the operation is still probing; a probe whose
// operation was cancelled removes its engine task.
awaitable<void> finish_probe(MediaRuntime& runtime, const Operation& operation,
                             std::optional<MediaResult<Presentation>> outcome) {
  bool discard = false;
  {
    auto table = co_await runtime.operations_table.lock();
    auto it = table->find(operation.id);
    if (it == table->end()) co_return;
    if (it->second.state != OperationState::Probing) {
      // Only noted here. The engine call is made after the block has released the table lock, so
      // other users of the table do not wait for it.
      discard = true;
    } else if (outcome) {
      // The changes go into a copy, so a failed journal write leaves the table entry untouched.
      // The lock stays held across that write, which keeps the iterator valid and the state
      // unchanged until the copy is moved in.
      Operation finished = it->second;
      if (*outcome) {
        finished.presentation = std::move(**outcome);
        finished.state = OperationState::Ready;
      } else {
        finished.state = OperationState::Failed;
        finished.error = outcome->error();
      }
      auto written = co_await journal_upsert(runtime.runtime, runtime.journal, finished);
      if (written) {
        it->second = std::move(finished);
      } else {
        // The entry stays probing in this case; reconcile_media_operations asks for its
        // cancellation once expires_at is reached.
        log::warn(kProbeLogTarget,
                  fmt::format("media: probe journal failed code={}", written.error()));
      }
    }
  }
  if (discard) {
    auto discarded = co_await discard_media_task(runtime, operation.gid);
    (void)discarded;  // the runtime reconciliation removes what is left
  }
}

}  // namespace

// A list that is absent or no array says nothing about the engine and gives unavailable; a proper
// list lacking an entry gives integration_unavailable. The first failing test decides: three of
// the four media features give integration_unavailable even when enabledFeatures is absent too.
MediaResult<void> check_media_requirements(const json& version,
                                           const std::vector<std::string>& methods) {
  const json* features = nullptr;
  if (version.is_object()) {
    if (auto it = version.find("mediaFeatures"); it != version.end()) features = &*it;
  }
  if (features == nullptr || !features->is_array()) {
    return std::unexpected(MediaErrorCode::Unavailable);
  }
  for (const auto feature : kRequiredMediaFeatures) {
    if (!array_holds(*features, feature)) {
      return std::unexpected(MediaErrorCode::IntegrationUnavailable);
    }
  }
  const json* enabled = nullptr;
  if (auto it = version.find("enabledFeatures"); it != version.end()) enabled = &*it;
  if (enabled == nullptr || !enabled->is_array()) {
    return std::unexpected(MediaErrorCode::Unavailable);
  }
  if (!array_holds(*enabled, "HLS/DASH")) {
    return std::unexpected(MediaErrorCode::IntegrationUnavailable);
  }
  for (const auto method : kRequiredMethods) {
    if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
      return std::unexpected(MediaErrorCode::IntegrationUnavailable);
    }
  }
  return {};
}

json capabilities_reply() {
  json reply = json::object();
  reply["product"] = "kestrune";
  reply["protocolVersion"] = 2;
  reply["requestContexts"] = true;
  reply["sourceKinds"] = json::array({"hls", "dash", "collection"});
  return reply;
}

awaitable<MediaResult<json>> media_capabilities(MediaRuntime& runtime, Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  // The answers finish the race with a value either way: a failed call must
  // end the wait at once, and `||` waits for the first success.
  auto answers = both_answers(*runtime.task_service);
  auto deadline = clock.sleep(kCapabilitiesDeadline);
  std::optional<EngineAnswers> answered;
  try {
    auto outcome = co_await (std::move(answers) || std::move(deadline));
    // Index 0 means the calls ended first, though their optional is empty if one failed; index 1
    // is the deadline and leaves `answered` empty. Either way the test below needs to look at only
    // one value.
    if (outcome.index() == 0) answered = std::move(std::get<0>(outcome));
  } catch (const std::exception&) {
    answered.reset();
  }
  if (!answered) co_return std::unexpected(MediaErrorCode::Unavailable);
  auto checked = check_media_requirements(answered->first, answered->second);
  if (!checked) co_return std::unexpected(checked.error());
  co_return capabilities_reply();
}

std::string media_request_contexts_json(const std::vector<RequestContext>& contexts) {
  json out = json::array();
  for (const RequestContext& context : contexts) {
    json headers = json::array();
    for (const RequestHeader& header : context.headers) {
      json entry = json::object();
      entry["name"] = header.name;
      entry["value"] = header.value;
      headers.push_back(std::move(entry));
    }
    json item = json::object();
    item["headers"] = std::move(headers);
    item["url"] = context.url;
    out.push_back(std::move(item));
  }
  // Header values may hold bytes that are not valid UTF-8. The replace handler writes the
  // replacement character for them, where the default handler would throw and end the probe
  // coroutine before its task is added. No contexts give "[]".
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

json media_probe_options(const Operation& operation, const Source& source) {
  const FilenameHint hint = media_filename_hint(source);
  json options = json::object();
  options["auto-file-renaming"] = "true";
  options["check-certificate"] = "true";
  options["filename-hint"] = hint.text;
  options["filename-hint-source"] = hint.source;
  // The gid is chosen by the operation, not by the engine, so polling and discarding can address
  // the task without reading the reply of add_uri.
  options["gid"] = operation.gid;
  options["header"] = "";
  options["http-passwd"] = "";
  options["http-user"] = "";
  options["load-cookies"] = "";
  options["media"] = std::string(source_kind_text(source.kind));
  options["media-format"] = std::string(format_text(operation.format));
  options["media-input"] = write_input_plan(source.input);
  // This pause produces the "paused" status with "awaiting-selection" that probe_outcome takes as
  // the sign of a finished probe.
  options["media-pause-after-probe"] = "true";
  options["media-request-contexts"] = media_request_contexts_json(source.request_contexts);
  const bool subtitles =
      std::any_of(source.input.tracks.begin(), source.input.tracks.end(),
                  [](const InputTrack& track) { return track.type == "subtitle"; });
  // Without a subtitle track in the input plan the key is left out altogether, not sent with an
  // empty value.
  if (subtitles) options["media-subtitles"] = "best";
  options["referer"] = "";
  return options;
}

// A paused task in any other media state gives nothing, so polling goes on until the operation
// expires. A task that completes or is removed never asked for a selection and counts as an
// unsupported source.
std::optional<MediaResult<Presentation>> probe_outcome(const aria2::Aria2Task& task,
                                                       Format format) {
  using Outcome = MediaResult<Presentation>;
  const std::string& status = task.status;
  if (status == "paused" && task.media && task.media->state == "awaiting-selection") {
    return build_presentation(task, format);
  }
  if (status == "complete" || status == "removed") {
    return Outcome(std::unexpected(MediaErrorCode::UnsupportedSource));
  }
  if (status != "error") return std::nullopt;
  if (!task.media) return Outcome(std::unexpected(MediaErrorCode::ProbeFailed));
  const std::string& code = task.media->error_code;
  // Only these four codes are passed on as they are; any other text from the engine, an empty one
  // included, becomes probe_failed.
  for (const auto known :
       {MediaErrorCode::UnsupportedSource, MediaErrorCode::ProtectedMedia,
        MediaErrorCode::AuthenticationRequired, MediaErrorCode::UnsupportedSelection}) {
    if (code == media_error_text(known)) return Outcome(std::unexpected(known));
  }
  return Outcome(std::unexpected(MediaErrorCode::ProbeFailed));
}

// The parameters are taken by value because the coroutine is detached and outlives its caller's
// frame. The helpers receive references into this frame, which is valid as long as each of them is
// awaited here.
awaitable<void> run_media_probe(std::shared_ptr<MediaRuntime> runtime, Operation operation,
                                Source source, std::shared_ptr<Clock> clock) {
  json options = media_probe_options(operation, source);
  std::vector<std::string> uris{source.url};
  auto added = co_await tasks::add_uri(*runtime->task_service, std::move(uris), std::move(options));
  std::optional<MediaResult<Presentation>> outcome;
  if (!added) {
    // A failed add also goes through finish_probe, so the operation is recorded as failed instead
    // of staying in the probing state.
    outcome = MediaResult<Presentation>(std::unexpected(MediaErrorCode::ProbeFailed));
  } else {
    outcome = co_await poll_probe(*runtime, operation, *clock);
  }
  co_await finish_probe(*runtime, operation, std::move(outcome));
}

std::shared_ptr<Clock> shared_app_clock(App& app) {
  if (auto* state = app.state<ClockState>(); state != nullptr && state->clock) return state->clock;
  // The default deleter of shared_ptr would try to delete an object that system_clock() only lends
  // by reference.
  return std::shared_ptr<Clock>(&system_clock(), NoDelete{});
}

std::int64_t clock_unix_ms(Clock& clock) {
  // duration_cast drops the fraction: 1,500,900 microseconds become 1500 milliseconds.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             clock.system_now().time_since_epoch())
      .count();
}

}  // namespace kestrune::media
