/*
 * Registers two async commands for the ED2K bootstrap files: one awaits a sync from the given
 * URLs, the other reads the present status on the blocking pool. Both pass a service error on as a
 * failed result.
 */
#include "commands/ed2k.h"

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/runtime.h"
#include "commands/dispatcher.h"
#include "services/ed2k/bootstrap.h"

namespace kestrune::commands {

void register_ed2k_commands(CommandTable& table) {
  table.add_async("sync_ed2k_bootstrap_files",
                  [](App& app, Args args) -> awaitable<Result<nlohmann::json>> {
                    auto server_met_url = args.required<std::string>("serverMetUrl");
                    auto nodes_dat_url = args.required<std::string>("nodesDatUrl");
                    auto proxy = args.optional<std::string>("proxy");
                    auto status = co_await ed2k::sync_ed2k_bootstrap_files(
                        app, std::move(server_met_url), std::move(nodes_dat_url), std::move(proxy));
                    if (!status) co_return fail(status.error());
                    // The status sits under a `status` key here, while get_ed2k_bootstrap_status
                    // replies with the bare status value.
                    co_return nlohmann::json{{"status", ed2k::to_json(*status)}};
                  });
  table.add_async("get_ed2k_bootstrap_status",
                  [](App& app, Args) -> awaitable<Result<nlohmann::json>> {
                    // The status call is synchronous, so it goes through run_blocking; the
                    // coroutine stays suspended until its result is back.
                    auto status = co_await app.runtime().run_blocking(
                        [&app] { return ed2k::get_ed2k_bootstrap_status(app); });
                    if (!status) co_return fail(status.error());
                    co_return ed2k::to_json(*status);
                  });
}

}  // namespace kestrune::commands
