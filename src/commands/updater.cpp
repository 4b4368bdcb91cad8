/*
 * Drives an application update from the front end in separate steps: check for an offer, download
 * it, then apply it. The steps are linked by a shared DownloadedUpdate, which each of them
 * receives, and a shared UpdateCancelState lets the cancel command reach a download in progress.
 * Applying also hands the updater a small adapter through which it can stop the engine and bring
 * it back if the install fails.
 */
#include "commands/updater.h"

#include <cstdlib>

#include "app/app.h"
#include "commands/dispatcher.h"
#include "engine/supervisor.h"
#include "services/updater/update.h"
#include "shell/shell.h"

namespace kestrune::commands {

namespace {

using nlohmann::json;
using updater::DownloadedUpdate;
using updater::UpdateCancelState;

// The engine supervisor's side of an install.
class SupervisorEngineControl final : public updater::UpdateEngineControl {
 public:
  // Keeps references only, so the supervisor and the app must outlive this object.
  SupervisorEngineControl(engine::EngineSupervisor& supervisor, App& app)
      : supervisor_(supervisor), app_(app) {}

  // The supervisor's own success value is dropped, as the updater needs just success or an error.
  // The cause passed along marks the stop as part of an install.
  awaitable<Result<void>> stop_for_install() override {
    auto stopped = co_await engine::engine_request_stop(supervisor_, app_,
                                                        engine::RestartCause::UpdateInstall, false);
    if (!stopped) co_return fail(stopped.error());
    co_return Result<void>();
  }

  // Counterpart of stop_for_install for an install that did not go through. It asks for a running
  // engine rather than a plain start.
  awaitable<Result<void>> recover_after_failed_install() override {
    auto running = co_await engine::engine_ensure_running_op(
        supervisor_, app_, engine::RestartCause::UpdateInstallFailed);
    if (!running) co_return fail(running.error());
    co_return Result<void>();
  }

 private:
  engine::EngineSupervisor& supervisor_;
  App& app_;
};

awaitable<Result<json>> check_for_update(App& app, Args args) {
  auto channel = args.required<std::string>("channel");
  auto proxy = args.optional<std::string>("proxy");
  // Copying the shared pointer keeps the update state alive while this coroutine is suspended.
  std::shared_ptr<DownloadedUpdate> state =
      require_state<std::shared_ptr<DownloadedUpdate>>(app, args, "state");
  updater::UpdaterSettings settings =
      require_state<updater::UpdaterSettings>(app, args, "settings");
  auto offer = co_await updater::check_for_update(app.runtime(), *state, std::move(settings),
                                                  std::move(channel), std::move(proxy));
  if (!offer) co_return fail(offer.error());
  // Two layers are unpacked here: the outer result is an error or a success, and the inner
  // optional is empty when there is no update to offer. The front end sees the latter as null, not
  // as a failure.
  if (!*offer) co_return json(nullptr);
  co_return updater::update_offer_to_json(**offer);
}

awaitable<Result<json>> download_update(App& app, Args args) {
  auto version = args.required<std::string>("version");
  std::shared_ptr<DownloadedUpdate> state =
      require_state<std::shared_ptr<DownloadedUpdate>>(app, args, "state");
  // The same object that cancel_update signals, provided both commands are given the same
  // "cancel_state". It is held by shared pointer for the whole download.
  std::shared_ptr<UpdateCancelState> cancel =
      require_state<std::shared_ptr<UpdateCancelState>>(app, args, "cancel_state");
  Shell& shell = app.shell();
  // The callback captures the shell by reference, so it must not be called after the app is gone.
  updater::ProgressEmitter emit = [&shell](const json& payload) {
    (void)shell.emit("update-progress", payload);  // a lost progress event is not a failure
  };
  auto done = co_await updater::download_update(app.runtime(), *state, *cancel, std::move(version),
                                                std::move(emit));
  if (!done) co_return fail(done.error());
  co_return json(nullptr);
}

awaitable<Result<json>> apply_update(App& app, Args args) {
  std::shared_ptr<DownloadedUpdate> state =
      require_state<std::shared_ptr<DownloadedUpdate>>(app, args, "state");
  std::optional<SupervisorEngineControl> control;
  // With no supervisor registered, control stays empty and apply_update receives a null pointer
  // instead of an adapter.
  if (auto* supervisor = app.state<engine::EngineSupervisor>()) control.emplace(*supervisor, app);
  std::optional<std::filesystem::path> appimage;
  // The AppImage runtime sets this variable to the path of the image file. An empty value counts
  // as unset, so the updater does not get an empty path.
  if (const char* v = std::getenv("APPIMAGE"); v != nullptr && *v != '\0') appimage = v;
  auto done = co_await updater::apply_update(app.runtime(), *state, control ? &*control : nullptr,
                                             std::move(appimage));
  if (!done) co_return fail(done.error());
  co_return json(nullptr);
}

}  // namespace

void register_updater_commands(CommandTable& table) {
  table.add_async("check_for_update", check_for_update);
  table.add_async("download_update", download_update);
  table.add_async("apply_update", apply_update);
  // Synchronous and without waiting for the download: it signals the shared cancel state and
  // replies at once.
  table.add_sync("cancel_update", [](App& app, const Args& args) -> Result<json> {
    auto& cancel = require_state<std::shared_ptr<UpdateCancelState>>(app, args, "cancel_state");
    updater::cancel_update(*cancel);
    return json(nullptr);
  });
}

}  // namespace kestrune::commands
