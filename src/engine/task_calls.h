#pragma once
// The engine calls the supervisor and the runtime services start make, all
// through the task service. Each fails with the Engine error
// "TaskServiceState is not managed" when the task service is not registered.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/error.h"
#include "app/runtime.h"

namespace kestrune {
class App;
}

namespace kestrune::aria2 {
struct Aria2Task;
struct Aria2BtSessionStatus;
}  // namespace kestrune::aria2

namespace kestrune::engine::calls {

[[nodiscard]] bool task_service_managed(App& app);
[[nodiscard]] AppError task_service_missing();

// Points the engine client at 127.0.0.1:port with the secret (reset_task_service).
[[nodiscard]] awaitable<Result<void>> reset_client(App& app, std::uint16_t port,
                                                   std::string secret);
// aria2.getVersion, as a JSON value.
[[nodiscard]] awaitable<Result<nlohmann::json>> get_version(App& app);
// system.listMethods.
[[nodiscard]] awaitable<Result<std::vector<std::string>>> list_methods(App& app);
// aria2.tellStopped in pages, without the tasks the task service hides.
[[nodiscard]] awaitable<Result<std::vector<aria2::Aria2Task>>> tell_stopped_visible(App& app);
// One system.multicall of aria2.removeDownloadResult, one call per gid; the
// engine's reply value per call.
[[nodiscard]] awaitable<Result<std::vector<nlohmann::json>>> remove_download_results(
    App& app, std::vector<std::string> gids);
[[nodiscard]] awaitable<Result<void>> save_session(App& app);
// aria2.shutdown through the task service's engine client (its text reply is ignored).
[[nodiscard]] awaitable<Result<void>> shutdown(App& app);
[[nodiscard]] awaitable<Result<void>> change_global_option(App& app, nlohmann::json options);
[[nodiscard]] awaitable<Result<aria2::Aria2BtSessionStatus>> get_bt_session_status(App& app);

}  // namespace kestrune::engine::calls
