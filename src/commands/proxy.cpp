#include "commands/proxy.h"

#include "net/proxy_bypass.h"

namespace kestrune::commands {

void register_proxy_commands(CommandTable& table) {
  // Lets the front end check and normalise a bypass list as the user types it.
  table.add_sync("normalize_proxy_bypass", [](App&, const Args& args) -> Result<nlohmann::json> {
    const auto value = args.required<std::string>("value");
    auto normalized = parse_proxy_bypass(value);
    if (!normalized) return fail(std::move(normalized.error()));
    return nlohmann::json(std::move(*normalized));
  });
}

}  // namespace kestrune::commands
