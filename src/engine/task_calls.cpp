#include "engine/task_calls.h"

#include "app/app.h"
#include "aria2/model/bt_session.h"
#include "aria2/model/task.h"
#include "aria2/rpc.h"

// g++ 12 pairs Asio's aligned coroutine-frame allocation with the frame's sized
// delete once both are inlined, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::engine::calls {
namespace {

aria2::RpcClient* client_of(App& app) {
  auto* state = app.state<EngineClientState>();
  return state != nullptr ? state->client.get() : nullptr;
}

constexpr std::size_t kStoppedPage = 256;

}  // namespace

bool task_service_managed(App& app) {
  return client_of(app) != nullptr;
}
AppError task_service_missing() {
  return AppError::engine("TaskServiceState is not managed");
}

awaitable<Result<void>> reset_client(App& app, std::uint16_t port, std::string secret) {
  auto* client = client_of(app);
  if (client == nullptr) co_return fail(task_service_missing());
  co_await aria2::update_rpc_client(*client, port, std::move(secret));
  co_return Result<void>{};
}

awaitable<Result<nlohmann::json>> get_version(App& app) {
  auto* client = client_of(app);
  if (client == nullptr) co_return fail(task_service_missing());
  co_return co_await aria2::json_rpc_call<nlohmann::json>(*client, "getVersion");
}

awaitable<Result<std::vector<std::string>>> list_methods(App& app) {
  auto* client = client_of(app);
  if (client == nullptr) co_return fail(task_service_missing());
  co_return co_await aria2::json_rpc_call_raw<std::vector<std::string>>(*client,
                                                                        "system.listMethods");
}

awaitable<Result<std::vector<aria2::Aria2Task>>> tell_stopped_visible(App& app) {
  auto* client = client_of(app);
  if (client == nullptr) co_return fail(task_service_missing());
  std::vector<aria2::Aria2Task> all;
  std::size_t offset = 0;
  for (;;) {
    nlohmann::json params = nlohmann::json::array({offset, kStoppedPage});
    auto page = co_await aria2::json_rpc_call<std::vector<aria2::Aria2Task>>(*client, "tellStopped",
                                                                             params);
    if (!page) co_return fail(page.error());
    const std::size_t got = page->size();
    for (auto& t : *page) all.push_back(std::move(t));
    if (got < kStoppedPage) break;
    offset += got;
  }
  co_return all;
}

awaitable<Result<std::vector<nlohmann::json>>> multicall(App& app, nlohmann::json calls) {
  auto* client = client_of(app);
  if (client == nullptr) co_return fail(task_service_missing());
  nlohmann::json params = nlohmann::json::array({std::move(calls)});
  co_return co_await aria2::json_rpc_call_raw<std::vector<nlohmann::json>>(
      *client, "system.multicall", std::move(params));
}

awaitable<Result<void>> save_session(App& app) {
  auto* client = client_of(app);
  if (client == nullptr) co_return fail(task_service_missing());
  auto r = co_await aria2::json_rpc_call<std::string>(*client, "saveSession");
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

awaitable<Result<void>> shutdown(App& app) {
  auto* client = client_of(app);
  if (client == nullptr) co_return fail(task_service_missing());
  auto r = co_await aria2::json_rpc_call<std::string>(*client, "shutdown");
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

awaitable<Result<void>> change_global_option(App& app, nlohmann::json options) {
  auto* client = client_of(app);
  if (client == nullptr) co_return fail(task_service_missing());
  nlohmann::json params = nlohmann::json::array({std::move(options)});
  auto r = co_await aria2::json_rpc_call<std::string>(*client, "changeGlobalOption", params);
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

awaitable<Result<aria2::Aria2BtSessionStatus>> get_bt_session_status(App& app) {
  auto* client = client_of(app);
  if (client == nullptr) co_return fail(task_service_missing());
  co_return co_await aria2::json_rpc_call<aria2::Aria2BtSessionStatus>(*client,
                                                                       "getBtSessionStatus");
}

}  // namespace kestrune::engine::calls
