#pragma once
// What a route of the local HTTP API is: its method and path pattern, the
// handler, and what the handler receives. The API's own routes and those other
// services hand to the server (media capture's) are made of these.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "app/awaitable.h"
#include "net/http_server.h"

namespace kestrune {
class App;
}

namespace kestrune::http_api {

// What every handler of one server receives.
struct HttpApiShared {
  App& app;
  bool remote = false;  // the server listens on all interfaces
};

// One request as a route handler sees it.
struct RouteContext {
  HttpApiShared& shared;
  const net::HttpServerRequest& request;
  net::HttpBodyReader& body;
  std::size_t body_limit;
  std::vector<std::string> params;  // the {id}, {stream} segments, in order
};

using RouteHandler = awaitable<net::HttpServerResponse> (*)(RouteContext&);

struct Route {
  std::string method;   // "GET" (also answers HEAD), "POST", ...
  std::string pattern;  // "/assets/{id}/seal": {name} matches one segment
  RouteHandler handler;
};

// Reads the body under the route set's limit. The error is the reply to send:
// 413 or 400 with "Failed to buffer the request body: {cause}".
[[nodiscard]] awaitable<std::expected<std::string, net::HttpServerResponse>> read_route_body(
    RouteContext& context);

}  // namespace kestrune::http_api
