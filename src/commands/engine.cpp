/*
 * Connects the engine life-cycle commands to the EngineSupervisor held in App's state. Each
 * operation looks the supervisor up at call time, fails with an engine error if there is none, and
 * otherwise replies with a state snapshot as JSON. The operations that change the engine are
 * coroutines; reading the current state is synchronous.
 */
#include "commands/engine.h"

#include "engine/supervisor.h"

namespace kestrune::commands {
namespace {

using engine::EngineStateSnapshot;
using engine::EngineSupervisor;
using engine::RestartCause;

AppError supervisor_missing() {
  return AppError::engine("EngineSupervisor is not managed");
}

// Lets the coroutines reply in one step: an error passes through unchanged, a snapshot becomes
// JSON.
Result<nlohmann::json> to_json(Result<EngineStateSnapshot> snapshot) {
  if (!snapshot) return fail(snapshot.error());
  return engine::engine_state_snapshot_json(*snapshot);
}

// Takes `cause` as raw JSON so that the engine's own reader decides what is valid. fail_key throws
// and does not return, so the dereference below is reached only with a value.
RestartCause read_cause(const Args& args) {
  auto cause = engine::read_restart_cause(args.required<nlohmann::json>("cause"));
  if (!cause) args.fail_key("cause", cause.error());
  return *cause;
}

}  // namespace

awaitable<Result<nlohmann::json>> engine_ensure_running(App& app, RestartCause cause) {
  auto* supervisor = app.state<EngineSupervisor>();
  if (supervisor == nullptr) co_return fail(supervisor_missing());
  co_return to_json(co_await engine::engine_ensure_running_op(*supervisor, app, cause));
}

awaitable<Result<nlohmann::json>> engine_restart(App& app, RestartCause cause) {
  auto* supervisor = app.state<EngineSupervisor>();
  if (supervisor == nullptr) co_return fail(supervisor_missing());
  co_return to_json(
      co_await engine::engine_restart_op(*supervisor, app, cause, true, std::nullopt));
}

awaitable<Result<nlohmann::json>> engine_stop(App& app, RestartCause cause) {
  auto* supervisor = app.state<EngineSupervisor>();
  if (supervisor == nullptr) co_return fail(supervisor_missing());
  co_return to_json(co_await engine::engine_request_stop(*supervisor, app, cause, false));
}

// A stop with a fixed cause, so the page sends no `cause` argument and the missing-supervisor
// check is the one in engine_stop.
awaitable<Result<nlohmann::json>> engine_cancel(App& app) {
  co_return co_await engine_stop(app, RestartCause::UserCancelled);
}

awaitable<Result<nlohmann::json>> engine_recover_runtime_state(App& app) {
  auto* supervisor = app.state<EngineSupervisor>();
  if (supervisor == nullptr) co_return fail(supervisor_missing());
  co_return to_json(co_await engine::engine_recover_runtime_state_op(*supervisor, app));
}

Result<nlohmann::json> engine_supervisor_state(App& app) {
  auto* supervisor = app.state<EngineSupervisor>();
  if (supervisor == nullptr) return fail(supervisor_missing());
  // The snapshot is a plain value, not a Result, so it skips the to_json helper above.
  return engine::engine_state_snapshot_json(engine::engine_state_snapshot(*supervisor));
}

void register_engine_commands(CommandTable& table) {
  // These lambdas are plain functions that return a coroutine. read_cause therefore runs before
  // the coroutine is created, and only the decoded cause is passed on: `args` is destroyed when
  // the lambda returns, so the coroutine must not keep a reference to it.
  table.add_async("engine_ensure_running",
                  [](App& app, Args args) { return engine_ensure_running(app, read_cause(args)); });
  table.add_async("engine_restart",
                  [](App& app, Args args) { return engine_restart(app, read_cause(args)); });
  table.add_async("engine_stop",
                  [](App& app, Args args) { return engine_stop(app, read_cause(args)); });
  table.add_async("engine_cancel", [](App& app, Args) { return engine_cancel(app); });
  table.add_async("engine_recover_runtime_state",
                  [](App& app, Args) { return engine_recover_runtime_state(app); });
  table.add_sync("engine_supervisor_state",
                 [](App& app, const Args&) { return engine_supervisor_state(app); });
}

}  // namespace kestrune::commands
