/*
 * Takes a download request to the main window's frontend, either at once as an event or through a
 * queue that is collected later. `admit_external_input` reserves a place for the request id,
 * `offer_external_input` merges the request with a queued one or routes it, and
 * `settle_external_input` frees the place. The queue state holds two separate things: the set of
 * awaiting ids behind its own mutex, and the pending inputs behind the queue lock. An id is not
 * released by a successful emit, only by settling it.
 */
#include "services/external_input/queue.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/log.h"
#include "services/main_window_request.h"
#include "shell/shell.h"

namespace kestrune::services {

namespace {

constexpr std::string_view kExternalInputLogTarget = "kestrune_lib::services::external_input";
constexpr std::string_view kSource = "http-api";

// Absent values are written in two ways: `requestId` and `filenameSource` are always present and
// may be null, while the other optional keys and an empty header list are left out.
nlohmann::json input_json(const ExternalDownloadInput& in) {
  nlohmann::json o = nlohmann::json::object();
  o["requestId"] = in.request_id ? nlohmann::json(*in.request_id) : nlohmann::json(nullptr);
  o["filenameSource"] =
      in.filename_source
          ? nlohmann::json(std::string(downloads::filename_source_name(*in.filename_source)))
          : nlohmann::json(nullptr);
  o["url"] = in.url;
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
  };
  put("finalUrl", in.final_url);
  put("referer", in.referer);
  put("cookie", in.cookie);
  put("filename", in.filename);
  put("userAgent", in.user_agent);
  if (!in.request_headers.empty()) {
    auto& headers = o["requestHeaders"] = nlohmann::json::array();
    for (const auto& h : in.request_headers) {
      // Each inner pair starts with a string, so the JSON library builds an object with two
      // members rather than an array of arrays.
      headers.push_back({{"name", h.name}, {"value", h.value}});
    }
  }
  put("source", in.source);
  return o;
}

}  // namespace

// Both `request_id` and `filename_source` are set here, so neither is null in the payload of a
// routed request.
ExternalDownloadInput external_input_from_request(const downloads::AddRequest& r) {
  ExternalDownloadInput in;
  in.request_id = r.id;
  in.filename_source = r.filename_source;
  in.url = r.url;
  in.final_url = r.final_url;
  in.referer = r.referer;
  in.cookie = r.cookie;
  in.filename = r.filename;
  in.user_agent = r.user_agent;
  in.request_headers = r.request_headers;
  in.source = std::string(kSource);
  in.silent = false;  // requests routed here always ask the user
  return in;
}

// `silent` applies to the whole batch and is not repeated per input. An empty batch still gives an
// "inputs" array.
nlohmann::json write_external_input_payload(const std::vector<ExternalDownloadInput>& inputs,
                                            bool silent) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& in : inputs) list.push_back(input_json(in));
  return nlohmann::json{{"inputs", std::move(list)}, {"silent", silent}};
}

// Test and insert share one lock, so two calls with the same id cannot both get `New`. A known id
// is recognised before the limit is looked at: with limit 2 and ids a and b waiting, b gives
// `Waiting` and c gives `Full`.
AwaitingRequests::Admission AwaitingRequests::admit(const std::string& id, std::size_t limit) {
  std::lock_guard lk(mutex_);
  if (ids_.contains(id)) return Admission::Waiting;
  if (ids_.size() >= limit) return Admission::Full;
  ids_.insert(id);
  return Admission::New;
}

// Applies no limit, so the set can grow past the one given to `admit`; that is why `admit`
// compares with >=. Adding a known id changes nothing.
void AwaitingRequests::add(const std::string& id) {
  std::lock_guard lk(mutex_);
  ids_.insert(id);
}

// An unknown id is ignored, so settling twice does no harm.
void AwaitingRequests::settle(const std::string& id) {
  std::lock_guard lk(mutex_);
  ids_.erase(id);
}

std::size_t AwaitingRequests::size() const {
  std::lock_guard lk(mutex_);
  return ids_.size();
}

// `Offered` means only that the id now has a place; nothing is queued or shown until the request
// is offered or routed.
OfferOutcome admit_external_input(App& app, const std::string& request_id) {
  auto* queue = app.state<ExternalInputQueueState>();
  if (queue == nullptr) return OfferOutcome::Offered;  // routing logs the missing queue
  switch (queue->awaiting.admit(request_id, kMaxAwaitingInputs)) {
    case AwaitingRequests::Admission::New:
      return OfferOutcome::Offered;
    case AwaitingRequests::Admission::Waiting:
      return OfferOutcome::Merged;
    case AwaitingRequests::Admission::Full:
      break;
  }
  log::debug(kExternalInputLogTarget,
             fmt::format("external_input:refused source={} waiting={} reason=full", kSource,
                         kMaxAwaitingInputs));
  return OfferOutcome::Full;
}

void offer_external_input(App& app, const downloads::AddRequest& request) {
  if (auto* queue = app.state<ExternalInputQueueState>()) {
    // Carried out of the block so that the queue lock is released before the window is requested
    // or `route_external_input` takes the same lock.
    bool queued = false;
    {
      auto guard = queue->lock();
      for (const auto& input : guard->pending) {
        if (input.request_id == request.id) queued = true;
      }
    }
    if (queued) {
      log::info(kExternalInputLogTarget,
                fmt::format("external_input:merged source={} count=1", kSource));
      // The entry already queued stays as it is and this request's content is not stored; the user
      // is only brought back to the window.
      request_main_window(app, kSource, true);
      return;
    }
  }
  route_external_input(app, request);
}

void settle_external_input(App& app, const std::string& request_id) {
  if (auto* queue = app.state<ExternalInputQueueState>()) queue->awaiting.settle(request_id);
}

void route_external_input(App& app, const downloads::AddRequest& request) {
  // Has no effect for an id that was admitted before, and registers one that reaches routing
  // without admission.
  if (auto* queue = app.state<ExternalInputQueueState>()) queue->awaiting.add(request.id);
  ExternalDownloadInput input = external_input_from_request(request);
  // Read now because `input` is moved into the queue further down.
  const bool silent = input.silent;
  const bool window_alive = app.shell().window_exists(kMainWindowLabel);
  log::debug(kExternalInputLogTarget,
             fmt::format("external_input:route source={} count=1 window_alive={} silent={}",
                         kSource, window_alive, silent));

  if (window_alive) {
    auto* queue = app.state<ExternalInputQueueState>();
    // A window alone is not enough: until its frontend is ready, the input goes to the queue
    // instead of being emitted.
    if (queue != nullptr && queue_frontend_ready(*queue)) {
      request_main_window(app, kSource, !silent);
      // The braced list copies `input`, so after a failed emit it is still whole and can be queued
      // below.
      auto emitted =
          app.shell().emit("external-input-open", write_external_input_payload({input}, silent));
      // Returning here keeps a delivered input out of the queue, from which it would be handed
      // over a second time.
      if (emitted) return;
      log::warn(kExternalInputLogTarget,
                fmt::format("external_input:emit-failed source={} error={}", kSource,
                            format_app_error(emitted.error())));
    }
  }

  if (auto* queue = app.state<ExternalInputQueueState>()) {
    auto guard = queue->lock();
    guard->pending.push_back(std::move(input));
    // One silent input makes the waiting batch silent; a later input that is not silent does not
    // clear the flag.
    guard->silent = guard->silent || silent;
    const auto line = fmt::format("source={} count=1 pending={} silent={}", kSource,
                                  guard->pending.size(), guard->silent);
    // A poisoned lock does not stop the queueing; the input is already stored and only the log
    // line differs.
    if (guard.poisoned()) {
      log::warn(kExternalInputLogTarget, "external_input:queued-after-poison " + line);
    } else {
      log::info(kExternalInputLogTarget, "external_input:queued " + line);
    }
  } else {
    log::error(kExternalInputLogTarget,
               fmt::format("external_input:queue-unavailable source={} count=1", kSource));
  }
  // Reached whether the input was queued or no queue exists, so the window is requested in both
  // cases.
  request_main_window(app, kSource, !silent);
}

// As long as `queue_frontend_ready` reports false, `route_external_input` queues new inputs rather
// than emitting them.
void mark_external_inputs_unready(App& app) {
  mark_queue_unready<ExternalInputQueueState>(app);
}

// Built by the same writer as the "external-input-open" event, so the frontend gets one format on
// both paths.
nlohmann::json take_pending_external_inputs(ExternalInputQueueState& queue) {
  auto taken = take_pending_items(queue);
  return write_external_input_payload(taken.items, taken.silent);
}

bool peek_pending_external_inputs_silent(ExternalInputQueueState& queue) {
  return peek_queue_silent(queue);
}

}  // namespace kestrune::services
