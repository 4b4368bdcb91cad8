/*
 * Offers a single async command that passes a list of source URLs and an optional proxy to the
 * tracker fetcher and returns what it gathered as JSON.
 */
#include "commands/trackers.h"

#include "commands/dispatcher.h"
#include "services/trackers/fetch.h"

namespace kestrune::commands {

void register_tracker_commands(CommandTable& table) {
  table.add_async("fetch_tracker_sources",
                  [](App& app, Args args) -> awaitable<Result<nlohmann::json>> {
                    auto urls = args.required<std::vector<std::string>>("urls");
                    auto proxy = args.optional<std::string>("proxyServer");
                    // Both arguments are moved in, so neither may be used after this call.
                    auto result = co_await trackers::fetch_tracker_sources(
                        app.runtime(), std::move(urls), std::move(proxy));
                    if (!result) co_return fail(result.error());
                    co_return trackers::to_json(*result);
                  });
}

}  // namespace kestrune::commands
