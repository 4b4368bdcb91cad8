#include "commands/proxy.h"

#include "app/runtime.h"
#include "net/proxy_bypass.h"
#include "services/proxy/system_proxy.h"

namespace kestrune::commands {

void register_proxy_commands(CommandTable& table) {
  // Lets the front end check and normalise a bypass list as the user types it.
  table.add_sync("normalize_proxy_bypass", [](App&, const Args& args) -> Result<nlohmann::json> {
    const auto value = args.required<std::string>("value");
    auto normalized = parse_proxy_bypass(value);
    if (!normalized) return fail(std::move(normalized.error()));
    return nlohmann::json(std::move(*normalized));
  });
  // Runs its gsettings children on the blocking pool, never on the thread
  // that delivers commands, so a stuck dconf cannot freeze the window.
  table.add_async("get_system_proxy", [](App& app, Args) -> awaitable<Result<nlohmann::json>> {
    auto info = co_await app.runtime().run_blocking(
        [] { return proxy::get_system_proxy(proxy::SystemProxySources::process()); });
    if (!info) co_return nlohmann::json(nullptr);
    co_return proxy::to_json(*info);
  });
}

}  // namespace kestrune::commands
