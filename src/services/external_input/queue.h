#pragma once
// Browser download requests that wait for the user's confirmation: sent to the
// front end when its page is ready, queued until the page drains the queue
// otherwise.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "services/downloads/add_request.h"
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

// Managed state: the pending external inputs, registered empty by setup.
struct ExternalInputQueueState : PoisonMutex<ExternalInputQueue> {};

// The input the front end is offered for one request (source "http-api").
[[nodiscard]] ExternalDownloadInput external_input_from_request(
    const downloads::AddRequest& request);

// {"inputs":[...],"silent":b}; optional members are written only when present.
[[nodiscard]] nlohmann::json write_external_input_payload(
    const std::vector<ExternalDownloadInput>& inputs, bool silent);

// Emits `external-input-open` when window "main" exists and the page is ready,
// else queues the input; brings the main window forward. Never fails.
void route_external_input(App& app, const downloads::AddRequest& request);

void mark_external_inputs_unready(App& app);

// The body of `take_pending_external_inputs`.
[[nodiscard]] nlohmann::json take_pending_external_inputs(ExternalInputQueueState& queue);

// The body of `peek_pending_external_inputs_silent`.
[[nodiscard]] bool peek_pending_external_inputs_silent(ExternalInputQueueState& queue);

}  // namespace kestrune::services
