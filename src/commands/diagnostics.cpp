/*
 * Gathers the state of the application, engine, browser integration and web view into one report
 * and writes it with the log files to a ZIP archive. A missing log directory, a failed log
 * collection or a failed archive write ends the export with an error. The other sources are
 * optional: a failure leaves a gap or an error text in the report. Engine calls and the web view
 * policy read have deadlines, so a hung engine or window delays the export but cannot block it for
 * good.
 */
#include "commands/diagnostics.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "app/log_policy.h"
#include "app/logging.h"
#include "app/runtime.h"
#include "aria2/model/bt_session.h"
#include "aria2/rpc.h"
#include "commands/handlers.h"
#include "engine/state.h"
#include "services/config/files.h"
#include "services/diagnostics/archive.h"
#include "services/diagnostics/report.h"
#include "services/native_messaging/status.h"
#include "services/tasks/task_service.h"
#include "shell/shell.h"

#ifndef KESTRUNE_VERSION
// Used when the build defines no version, so the report's version field still has a value.
#define KESTRUNE_VERSION "0.0.0"
#endif

namespace kestrune::commands {

namespace {

// Applies to each call separately, not to the whole export. With an engine that never answers, the
// log level change, session status, version and statistics calls can add up to about 4 x 2 = 8
// seconds.
constexpr auto kEngineDeadline = std::chrono::seconds(2);

// One engine call bounded by the deadline; nothing on error or time-out.
awaitable<std::optional<nlohmann::json>> engine_call(std::shared_ptr<aria2::RpcClient> client,
                                                     std::string method, nlohmann::json params) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kEngineDeadline);
  auto call = aria2::json_rpc_call<nlohmann::json>(*client, method, std::move(params));
  auto wait = timer.async_wait(asio::use_awaitable);
  // The first to finish wins and the other is cancelled. Index 0 is the call, index 1 the timer.
  // An RPC error also counts as finished, so it arrives as index 0 with an empty reply and is
  // checked separately.
  auto outcome = co_await (std::move(call) || std::move(wait));
  if (outcome.index() != 0) co_return std::nullopt;
  auto& reply = std::get<0>(outcome);
  if (!reply) co_return std::nullopt;
  co_return std::move(*reply);
}

// The engine's BitTorrent session, bounded by the deadline; null on error or time-out.
awaitable<nlohmann::json> bt_session_value(std::shared_ptr<tasks::TaskServiceState> tasks) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kEngineDeadline);
  // The call works on a reference into the service; the shared pointer held as this coroutine's
  // parameter keeps it alive until the race ends.
  auto call = tasks::get_bt_session_status(*tasks);
  auto wait = timer.async_wait(asio::use_awaitable);
  auto outcome = co_await (std::move(call) || std::move(wait));
  if (outcome.index() != 0) co_return nullptr;
  auto& reply = std::get<0>(outcome);
  if (!reply) co_return nullptr;
  co_return aria2::aria2_bt_session_status_to_value(*reply);
}

constexpr auto kPolicyDeadline = std::chrono::seconds(2);

// The one answer of a policy read; a read dropped unanswered says so when the
// last holder lets it go.
struct PolicyAnswer {
  std::promise<Result<std::string>> promise;
  std::atomic<bool> answered{false};
  void give(Result<std::string> value) {
    // A promise can be set only once and throws on a second attempt. The atomic exchange lets just
    // the first caller through, so the destructor's give does nothing after a real answer.
    if (!answered.exchange(true)) promise.set_value(std::move(value));
  }
  ~PolicyAnswer() {
    give(fail(AppError::io("The WebView closed before its policy could be read")));
  }
};

// The main web view's hardware-acceleration policy into `sources`, or why not:
// the window shell reads it on its main thread, waited for at most two seconds.
awaitable<void> read_web_view_policy(App& app, diagnostics::ReportSources& sources) {
  Shell& shell = app.shell();
  if (!shell.window_exists(kMainWindowLabel)) co_return;  // the default policy_error
  auto slot = std::make_shared<PolicyAnswer>();
  // std::future cannot be copied; sharing it keeps the waiting lambda copyable.
  auto future = std::make_shared<std::future<Result<std::string>>>(slot->promise.get_future());
  auto asked = shell.read_acceleration_policy(
      kMainWindowLabel, [slot](Result<std::string> value) { slot->give(std::move(value)); });
  // Drops this frame's hold so that the callback's copies are the last ones. If the callback is
  // then destroyed without being called, PolicyAnswer's destructor answers at once; with slot
  // still held here, the wait would run its full two seconds.
  slot.reset();
  if (!asked) {
    sources.policy_error = "Failed to inspect the WebView: " + asked.error().text();
    co_return;
  }
  // wait_for blocks its thread, so it goes to the pool. The shell's main thread must stay free to
  // deliver the answer.
  auto wait = [future]() -> Result<std::string> {
    if (future->wait_for(kPolicyDeadline) != std::future_status::ready) {
      return fail(AppError::io("Timed out reading the WebKitGTK policy"));
    }
    return future->get();
  };
  Result<std::string> policy = co_await app.runtime().run_blocking(std::move(wait));
  if (policy) {
    sources.hardware_acceleration_policy = std::move(*policy);
    // Clears the preset error, so the report does not carry both a policy and a reason for its
    // absence.
    sources.policy_error.reset();
  } else {
    sources.policy_error = policy.error().text();
  }
}

std::string upper_level_name(App& app) {
  // Info stands in when no level control is registered.
  log_policy::Level level = log_policy::Level::Info;
  if (auto* control = app.state<log_policy::LogLevelControl>()) level = control->level();
  std::string name(log_policy::level_name(level));
  // toupper is undefined for negative char values, hence the unsigned char parameter.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The report knows four names. Anything outside the first three collapses to DEBUG, so a level
  // named "trace" becomes "TRACE" and then "DEBUG".
  if (name != "ERROR" && name != "WARN" && name != "INFO") name = "DEBUG";
  return name;
}

// config.json parsed, or nothing (with a warn record when it exists but is unusable).
std::optional<nlohmann::json> read_configuration(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec) || ec) return std::nullopt;
  const auto text = config::read_file_utf8(file);
  if (!text) {
    log::warn("kestrune_lib::commands::fs",
              "diagnostic export: config read failed: " + text.error());
    return std::nullopt;
  }
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    log::warn(
        "kestrune_lib::commands::fs",
        std::string("diagnostic export: config parse failed, omitting raw config: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace

awaitable<Result<nlohmann::json>> export_diagnostic_logs(App& app, std::string save_path) {
  const ShellPaths& paths = app.shell().paths();
  const fs::path log_dir = paths.app_log_dir;
  {
    std::error_code ec;
    if (!fs::exists(log_dir, ec) || ec) {
      co_return fail(AppError::not_found("Log directory does not exist"));
    }
  }
  auto read_config = [file = paths.app_data_dir / "config.json"] {
    return read_configuration(file);
  };
  const std::optional<nlohmann::json> configuration =
      co_await app.runtime().run_blocking(std::move(read_config));

  // Pushes buffered records out before the files are collected, so the archive includes the latest
  // ones, among them any warning from reading the configuration.
  log::flush();

  auto client = app.state_ptr<aria2::RpcClient>();
  if (configuration && configuration->is_object() && client) {
    const auto prefs = configuration->find("preferences");
    if (prefs != configuration->end() && prefs->is_object()) {
      const auto level = prefs->find("aria2LogLevel");
      if (level != prefs->end() && level->is_string()) {
        // The braces build an array with one object, for example [{"log-level":"debug"}]. The
        // result is discarded below because the export goes on whether or not the engine accepts
        // the level.
        nlohmann::json params = nlohmann::json::array({{{"log-level", *level}}});
        auto changed = co_await engine_call(client, "changeGlobalOption", std::move(params));
        (void)changed;
      }
    }
  }

  // log_dir is copied into the lambda, so the pool work does not depend on this frame.
  auto collect = [log_dir] { return diagnostics::collect_log_files(log_dir); };
  auto logs = co_await app.runtime().run_blocking(std::move(collect));
  if (!logs) co_return fail(logs.error());

  diagnostics::ReportSources sources;
  sources.run_id = log_policy::compute_run_id();
  sources.product_name = std::string(kProductName);
  sources.version = KESTRUNE_VERSION;
  sources.log_level = upper_level_name(app);
  if (auto* supervisor = app.state<engine::EngineSupervisor>()) {
    sources.supervisor =
        engine::engine_state_snapshot_json(engine::engine_state_snapshot(*supervisor));
  }
  if (auto* engine_state = app.state<engine::EngineState>()) {
    // The process id stays unset when the engine has no child process.
    if (auto child = engine_state->child()) sources.engine_pid = child->pid();
  }
  if (auto tasks = app.state_ptr<tasks::TaskServiceState>()) {
    sources.bt_session = co_await bt_session_value(std::move(tasks));
  }
  if (client) {
    if (auto v = co_await engine_call(client, "getVersion", nlohmann::json::array())) {
      sources.engine_version = std::move(*v);
    }
    if (auto s = co_await engine_call(client, "getGlobalStat", nlohmann::json::array())) {
      sources.global_stat = std::move(*s);
    }
  }
  {
    const auto* registration = app.state<native_messaging::RegistrationState>();
    auto env = native_messaging::registration_environment(app.shell());
    auto build = [registration, env = std::move(env)] {
      return native_messaging::native_messaging_status_task(registration, env);
    };
    sources.native_messaging = co_await app.runtime().run_blocking(std::move(build));
  }
  {
    Result<nlohmann::json> handlers = co_await inspect_registration(app);
    // A failed inspection is reported in place as an object with an "error" member, so a reader
    // can tell it from an empty result.
    sources.protocol_handlers =
        handlers ? std::move(*handlers) : nlohmann::json{{"error", handlers.error().to_string()}};
  }
  sources.webkitgtk_version = app.shell().web_view_version();
  co_await read_web_view_policy(app, sources);
  // A pointer into this frame's optional, not a copy: configuration must stay unchanged until
  // build_diagnostics_report returns.
  if (configuration) sources.configuration = &*configuration;
  nlohmann::json report = diagnostics::build_diagnostics_report(sources);

  // The archive owns its inputs: the pool may still hold them after this frame is gone.
  auto write = [archive = fs::path(save_path), app_log = std::move(logs->first),
                engine_log = std::move(logs->second), report = std::move(report)] {
    return diagnostics::write_diagnostics_zip(archive, app_log, engine_log, report);
  };
  const Result<void> written = co_await app.runtime().run_blocking(std::move(write));
  if (!written) co_return fail(written.error());
  log::info("diagnostics", "diagnostics_exported",
            {{"event", "diagnostics_exported"}, {"path", save_path}});
  co_return nlohmann::json(save_path);
}

void register_diagnostics_commands(CommandTable& table) {
  table.add_async("export_diagnostic_logs", [](App& app, Args args) {
    // required may throw ArgumentError. This lambda is not a coroutine, so that happens before the
    // export starts, and run_async turns it into the error reply. The path is passed by value
    // because args ends with the lambda.
    return export_diagnostic_logs(app, args.required<std::string>("savePath"));
  });
}

}  // namespace kestrune::commands
