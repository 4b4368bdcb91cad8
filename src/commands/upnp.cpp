/*
 * Starts, stops and reports UPnP port mapping for the front end. All three commands work on the
 * same kind of shared UpnpState, so a status query reflects what start and stop left in it.
 */
#include "commands/upnp.h"

#include "app/log.h"
#include "commands/dispatcher.h"
#include "services/upnp/mapping.h"

namespace kestrune::commands {

namespace {

// Each port may be left out on its own; a missing one is passed on as an empty optional for the
// service to handle. Values must fit in 16 bits.
awaitable<Result<nlohmann::json>> start(App& app, Args args) {
  auto tcp = args.optional<std::uint16_t>("ed2kPort");
  auto udp = args.optional<std::uint16_t>("ed2kUdpPort");
  auto& state = require_state<upnp::UpnpState>(app, args, "state");
  auto reply = co_await upnp::start_upnp(app.runtime(), state, tcp, udp);
  if (!reply) co_return fail(reply.error());
  co_return upnp::to_json(*reply);
}

awaitable<Result<nlohmann::json>> stop(App& app, Args args) {
  auto& state = require_state<upnp::UpnpState>(app, args, "state");
  log::info(upnp::kUpnpCommandsLogTarget, "upnp:stop");
  // Awaited so that the reply goes out after the stop has finished. No error is passed to the
  // front end from here.
  co_await upnp::stop_upnp(app.runtime(), state);
  co_return nlohmann::json(nullptr);
}

}  // namespace

void register_upnp_commands(CommandTable& table) {
  table.add_async("start_upnp_mapping", start);
  table.add_async("stop_upnp_mapping", stop);
  table.add_sync("get_upnp_status", [](App& app, const Args& args) -> Result<nlohmann::json> {
    return upnp::get_upnp_status(require_state<upnp::UpnpState>(app, args, "state"));
  });
}

}  // namespace kestrune::commands
