#include "engine/task_calls.h"

#include "aria2/model/bt_session.h"
#include "aria2/model/task.h"

// g++ 12 pairs Asio's aligned coroutine-frame allocation with the frame's sized
// delete once both are inlined, and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrune::engine::calls {

// The task service lands with its own module; until then no engine client exists.
bool task_service_managed(App&) {
  return false;
}
AppError task_service_missing() {
  return AppError::engine("TaskServiceState is not managed");
}

awaitable<Result<void>> reset_client(App&, std::uint16_t, std::string) {
  co_return fail(task_service_missing());
}
awaitable<Result<nlohmann::json>> get_version(App&) {
  co_return fail(task_service_missing());
}
awaitable<Result<std::vector<std::string>>> list_methods(App&) {
  co_return fail(task_service_missing());
}
awaitable<Result<std::vector<aria2::Aria2Task>>> tell_stopped_visible(App&) {
  co_return fail(task_service_missing());
}
awaitable<Result<std::vector<nlohmann::json>>> multicall(App&, nlohmann::json) {
  co_return fail(task_service_missing());
}
awaitable<Result<void>> save_session(App&) {
  co_return fail(task_service_missing());
}
awaitable<Result<void>> shutdown(App&) {
  co_return fail(task_service_missing());
}
awaitable<Result<void>> change_global_option(App&, nlohmann::json) {
  co_return fail(task_service_missing());
}
awaitable<Result<aria2::Aria2BtSessionStatus>> get_bt_session_status(App&) {
  co_return fail(task_service_missing());
}

}  // namespace kestrune::engine::calls
