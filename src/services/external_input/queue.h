#pragma once
// Browser download requests that wait for the user's confirmation: sent to the
// front end when its page is ready, queued until the page drains the queue
// otherwise.

#include <cstddef>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "services/download_options/add_request.h"
#include "services/pending_queue.h"

namespace kestrune::services {

// One external download as the front end receives it.
struct ExternalDownloadInput {
  std::optional<std::string> request_id;
  std::optional<downloads::FilenameSource> filename_source;
  std::string url;
  std::optional<std::string> final_url;
  std::optional<std::string> referer;
  std::optional<std::string> cookie;
  std::optional<std::string> filename;
  std::optional<std::string> user_agent;
  std::vector<downloads::ExternalRequestHeader> request_headers;
  std::optional<std::string> source;
  bool silent = false;  // not serialised; or-ed into the queue's flag
};

// Duplicates allowed.
using ExternalInputQueue = PendingQueue<ExternalDownloadInput>;

// How many browser requests may wait for the user's answer at once; the
// next one is refused (429) until the user answers some.
inline constexpr std::size_t kMaxAwaitingInputs = 64;

// The request ids offered to the user and not answered yet, queued or shown.
class AwaitingRequests {
 public:
  enum class Admission { New, Waiting, Full };
  // Records `id` unless it waits already or `limit` ids wait.
  [[nodiscard]] Admission admit(const std::string& id, std::size_t limit);
  void add(const std::string& id);  // without a limit (the start-up restore)
  void settle(const std::string& id);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ids_;
};

// Managed state: the pending external inputs, registered empty by setup.
struct ExternalInputQueueState : PoisonMutex<ExternalInputQueue> {
  AwaitingRequests awaiting;  // its own lock, never held with the queue's
};

// The input the front end is offered for one request (source "http-api").
[[nodiscard]] ExternalDownloadInput external_input_from_request(
    const downloads::AddRequest& request);

// {"inputs":[...],"silent":b}; optional members are written only when present.
[[nodiscard]] nlohmann::json write_external_input_payload(
    const std::vector<ExternalDownloadInput>& inputs, bool silent);

// Emits `external-input-open` when window "main" exists and the page is ready,
// else queues the input; brings the main window forward. Never fails.
void route_external_input(App& app, const downloads::AddRequest& request);

enum class OfferOutcome { Offered, Merged, Full };

// The HTTP route's offer of a request that needs the user's confirmation. A
// repeat of a request still waiting in the queue is merged with it (only the
// window comes forward); one already shown is sent again, the page keeping
// one prompt per request. Full when kMaxAwaitingInputs requests wait: nothing
// is offered.
[[nodiscard]] OfferOutcome admit_external_input(App& app, const std::string& request_id);
// After admit_external_input said Offered or Merged: routes the request, or
// only brings the window forward when it still waits in the queue.
void offer_external_input(App& app, const downloads::AddRequest& request);

// The user answered the request (confirmed or declined): it no longer counts
// as waiting.
void settle_external_input(App& app, const std::string& request_id);

void mark_external_inputs_unready(App& app);

// The body of `take_pending_external_inputs`.
[[nodiscard]] nlohmann::json take_pending_external_inputs(ExternalInputQueueState& queue);

// The body of `peek_pending_external_inputs_silent`.
[[nodiscard]] bool peek_pending_external_inputs_silent(ExternalInputQueueState& queue);

}  // namespace kestrune::services
