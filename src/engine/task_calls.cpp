/*
 * Forwards engine requests to the task service registered in the App and keeps no state of its
 * own. Each call looks the service up afresh and returns early with an error when it is absent;
 * otherwise it awaits the matching task service operation and passes its result on. The App is
 * taken by reference and used once the coroutine runs, so it must outlive the awaited call.
 */
#include "engine/task_calls.h"

#include "app/app.h"
#include "aria2/model/bt_session.h"
#include "aria2/model/task.h"
#include "aria2/rpc.h"
#include "services/tasks/mod.h"

namespace kestrune::engine::calls {
namespace {

// Turns a result with a payload into a plain success or failure: the error is passed on unchanged,
// the value is discarded. The calls whose reply text means nothing to the caller go through it.
template <class T>
Result<void> drop_value(Result<T> result) {
  if (!result) return fail(result.error());
  return {};
}

}  // namespace

bool task_service_managed(App& app) {
  return app.state<tasks::TaskServiceState>() != nullptr;
}
AppError task_service_missing() {
  return AppError::engine("TaskServiceState is not managed");
}

// The secret is taken by value so that it lives in the coroutine's frame until it is moved into
// the reset.
awaitable<Result<void>> reset_client(App& app, std::uint16_t port, std::string secret) {
  auto* state = app.state<tasks::TaskServiceState>();
  if (state == nullptr) co_return fail(task_service_missing());
  co_await tasks::reset_task_service(*state, port, std::move(secret));
  co_return Result<void>{};
}

awaitable<Result<nlohmann::json>> get_version(App& app) {
  auto* state = app.state<tasks::TaskServiceState>();
  if (state == nullptr) co_return fail(task_service_missing());
  co_return co_await tasks::get_version(*state);
}

awaitable<Result<std::vector<std::string>>> list_methods(App& app) {
  auto* state = app.state<tasks::TaskServiceState>();
  if (state == nullptr) co_return fail(task_service_missing());
  co_return co_await tasks::list_methods(*state);
}

awaitable<Result<std::vector<aria2::Aria2Task>>> tell_stopped_visible(App& app) {
  auto* state = app.state<tasks::TaskServiceState>();
  if (state == nullptr) co_return fail(task_service_missing());
  co_return co_await tasks::tell_stopped_visible(*state);
}

awaitable<Result<std::vector<nlohmann::json>>> remove_download_results(
    App& app, std::vector<std::string> gids) {
  auto* state = app.state<tasks::TaskServiceState>();
  if (state == nullptr) co_return fail(task_service_missing());
  std::vector<tasks::EngineCall> calls;
  calls.reserve(gids.size());
  // Each gid is moved into its own one-element parameter array, so gid "a1" gives the call
  // removeDownloadResult with ["a1"]. Calls keep the order of the gids, and an empty list still
  // reaches multicall with no calls in it.
  for (auto& gid : gids) {
    calls.push_back(tasks::EngineCall{.method = "removeDownloadResult",
                                      .params = nlohmann::json::array({std::move(gid)})});
  }
  co_return co_await tasks::multicall(*state, std::move(calls));
}

awaitable<Result<void>> save_session(App& app) {
  auto* state = app.state<tasks::TaskServiceState>();
  if (state == nullptr) co_return fail(task_service_missing());
  co_return drop_value(co_await tasks::save_session(*state));
}

awaitable<Result<void>> shutdown(App& app) {
  auto* state = app.state<tasks::TaskServiceState>();
  if (state == nullptr) co_return fail(task_service_missing());
  // This one talks to the state's rpc client directly instead of through a tasks function, and
  // asks for the reply as a string only to drop it.
  co_return drop_value(co_await aria2::json_rpc_call<std::string>(state->rpc, "shutdown"));
}

awaitable<Result<void>> change_global_option(App& app, nlohmann::json options) {
  auto* state = app.state<tasks::TaskServiceState>();
  if (state == nullptr) co_return fail(task_service_missing());
  co_return drop_value(co_await tasks::change_global_option(*state, std::move(options)));
}

awaitable<Result<aria2::Aria2BtSessionStatus>> get_bt_session_status(App& app) {
  auto* state = app.state<tasks::TaskServiceState>();
  if (state == nullptr) co_return fail(task_service_missing());
  co_return co_await tasks::get_bt_session_status(*state);
}

}  // namespace kestrune::engine::calls
