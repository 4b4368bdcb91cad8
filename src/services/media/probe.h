#pragma once
// Talking to the engine about a media source before anything downloads: does
// the running engine offer media capture as this program needs it, and what
// does a source hold (the probe).
//
//   auto reply = co_await media::media_capabilities(*runtime, clock);   // or
//   (integration_)unavailable runtime->runtime.spawn(media::run_media_probe(runtime, operation,
//   source, clock_ptr));
//
// The probe adds a paused engine task under the operation's gid, polls it
// every 250 ms until the engine waits for a selection (ready, with the
// presentation), fails, or the operation expires; the outcome is journalled
// first and only then written into the operations table. A probe whose
// operation was cancelled meanwhile removes its engine task instead.

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/awaitable.h"
#include "app/clock.h"
#include "services/media/errors.h"
#include "services/media/operation.h"
#include "services/media/records.h"

namespace kestrune {
class App;
}
namespace kestrune::aria2 {
struct Aria2Task;
}

namespace kestrune::media {

struct MediaRuntime;

inline constexpr std::string_view kProbeLogTarget = "kestrune_lib::services::media::probe";
inline constexpr auto kCapabilitiesDeadline = std::chrono::seconds(3);
inline constexpr auto kProbePollInterval = std::chrono::milliseconds(250);

// What the engine must declare, tested in this order: "mediaFeatures" an
// array (unavailable) holding "request-contexts", "stable-track-ids",
// "structured-errors" and "captured-inputs" (integration_unavailable);
// "enabledFeatures" an array (unavailable) holding "HLS/DASH"
// (integration_unavailable); the methods "aria2.finishMedia" and
// "aria2.retryMedia" (integration_unavailable).
[[nodiscard]] MediaResult<void> check_media_requirements(const nlohmann::json& version,
                                                         const std::vector<std::string>& methods);

// {"product":"kestrune","protocolVersion":2,"requestContexts":true,
//  "sourceKinds":["hls","dash","collection"]}
[[nodiscard]] nlohmann::json capabilities_reply();

// Asks the engine for its version and its methods at the same time, both
// within 3 seconds of `clock`; a failure or the time running out is
// unavailable. Nothing is cached.
[[nodiscard]] awaitable<MediaResult<nlohmann::json>> media_capabilities(MediaRuntime& runtime,
                                                                        Clock& clock);

// The request contexts as the engine reads them:
// [{"headers":[{"name":..,"value":..}],"url":..}], compact.
[[nodiscard]] std::string media_request_contexts_json(const std::vector<RequestContext>& contexts);

// The options of the probe's aria2.addUri: the task under the operation's
// gid, the source's kind, format, input plan and request contexts, paused
// after the inspection; the header, credential, cookie and referer options
// cleared so the engine's global values do not reach the source.
[[nodiscard]] nlohmann::json media_probe_options(const Operation& operation, const Source& source);

// What a status of the probe task means: nothing while the engine still
// works, else the presentation or the error code.
[[nodiscard]] std::optional<MediaResult<Presentation>> probe_outcome(const aria2::Aria2Task& task,
                                                                     Format format);

// The probe task of one operation (state probing, journalled, in the table).
// Ends by itself; nobody waits for it.
[[nodiscard]] awaitable<void> run_media_probe(std::shared_ptr<MediaRuntime> runtime,
                                              Operation operation, Source source,
                                              std::shared_ptr<Clock> clock);

// The clock of the application's services, shared so a detached task may keep it.
[[nodiscard]] std::shared_ptr<Clock> shared_app_clock(App& app);

// Whole Unix milliseconds of the clock's wall time.
[[nodiscard]] std::int64_t clock_unix_ms(Clock& clock);

}  // namespace kestrune::media
