#pragma once
// What the local HTTP API answers: the route table, the CORS layer, the
// client check and the status routes. Every request passes, in order: the
// Host check (loopback peers) and the remote-peer check, CORS (which answers
// OPTIONS itself), the client check, routing by path then method, and the
// handler, which reads its body under its route set's limit when it needs it.
//
//   auto handler = http_api::build_http_api_router(shared);
//   auto server = net::HttpServer::bind(io, "127.0.0.1", port, handler);

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/error.h"
#include "net/http_server.h"
#include "services/http_routes/route.h"

namespace kestrune {
class App;
}

namespace kestrune::http_api {

// `media_routes` are handed in by whoever starts the server (media capture's);
// they live under /media/v2 with the 4 MiB body limit and the media CORS
// settings.
[[nodiscard]] net::HttpRequestHandler build_http_api_router(std::shared_ptr<HttpApiShared> shared,
                                                            std::vector<Route> media_routes = {});

// The handlers of the general routes.
awaitable<net::HttpServerResponse> http_ping(RouteContext& context);
awaitable<net::HttpServerResponse> http_version(RouteContext& context);
awaitable<net::HttpServerResponse> http_stat(RouteContext& context);
awaitable<net::HttpServerResponse> http_pause_all(RouteContext& context);
awaitable<net::HttpServerResponse> http_resume_all(RouteContext& context);
awaitable<net::HttpServerResponse> http_download_features(RouteContext& context);
awaitable<net::HttpServerResponse> http_add_download(RouteContext& context);

}  // namespace kestrune::http_api
