/*
 * Reads a request body up to the limit of its route and turns a failed read into a finished
 * plain-text reply, so that a handler only has to pass the error on.
 */
#include "services/http_routes/route.h"

#include "services/http_routes/access.h"

namespace kestrune::http_api {

awaitable<std::expected<std::string, net::HttpServerResponse>> read_route_body(
    RouteContext& context) {
  using Out = std::expected<std::string, net::HttpServerResponse>;
  auto read = co_await context.body.read(context.body_limit);
  if (read) co_return Out(std::move(*read));
  if (read.error() == net::BodyReadError::TooLarge) {
    co_return Out(std::unexpect,
                  text_response(413, "Failed to buffer the request body: length limit exceeded"));
  }
  co_return Out(std::unexpect,
                text_response(400, "Failed to buffer the request body: error reading a body"));
}

}  // namespace kestrune::http_api
