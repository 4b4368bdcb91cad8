#include "commands/http_api.h"

#include "app/app.h"
#include "commands/dispatcher.h"
#include "services/http_api/server.h"

namespace kestrune::commands {

namespace {

using nlohmann::json;

// Resolves with the port the server listens on (the one bound when 0 was asked).
awaitable<Result<json>> restart_http_api(App& app, Args args) {
  const auto port = args.required<std::uint16_t>("port");
  auto started = co_await http_api::http_api_start(app, port);
  if (!started) co_return fail(started.error());
  co_return json(*started);
}

}  // namespace

void register_http_api_commands(CommandTable& table) {
  table.add_async("restart_http_api", restart_http_api);
}

}  // namespace kestrune::commands
