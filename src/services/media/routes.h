#pragma once
// The probe routes of the local HTTP API under /media/v2: the capabilities
// query, creating, reading and cancelling a probe, and submitting a
// selection. Every route checks the caller first (allowed extension origin,
// bearer token of the extension API secret, compared in constant time) and
// answers with "cache-control: no-store"; failures are {"error": code}.
//
//   auto handler = http_api::build_http_api_router(shared, media::media_probe_routes());
//
// An {id} segment that is not a UUID is refused with a plain-text 400 before
// anything else.

#include <vector>

#include "app/awaitable.h"
#include "net/http_server.h"
#include "services/http_routes/route.h"

namespace kestrune::media {

// At most this many operations probing, ready or starting at a time.
inline constexpr std::size_t kMaxActiveOperations = 8;

awaitable<net::HttpServerResponse> media_capabilities_route(http_api::RouteContext& context);
awaitable<net::HttpServerResponse> create_probe_route(http_api::RouteContext& context);
awaitable<net::HttpServerResponse> get_probe_route(http_api::RouteContext& context);
awaitable<net::HttpServerResponse> cancel_probe_route(http_api::RouteContext& context);
awaitable<net::HttpServerResponse> submit_probe_route(http_api::RouteContext& context);

// GET /capabilities, POST /probes, GET /probes/{id}, POST /probes/{id}/cancel,
// POST /probes/{id}/submit.
[[nodiscard]] std::vector<http_api::Route> media_probe_routes();

// Every route of media capture: the probe routes, then the capture asset
// routes. Whoever starts the local HTTP API hands these to it.
[[nodiscard]] std::vector<http_api::Route> media_http_routes();

}  // namespace kestrune::media
