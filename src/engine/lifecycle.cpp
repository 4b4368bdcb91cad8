#include "engine/lifecycle.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "aria2/model/task.h"
#include "aria2/rpc.h"
#include "base/bytes.h"
#include "engine/config.h"
#include "engine/output.h"
#include "engine/state.h"
#include "net/proxy_bypass.h"
#include "services/bt_blocklist/cache.h"
#include "services/config/preferences.h"
#include "services/config/store.h"
#include "services/ed2k/bootstrap.h"
#include "services/port_guard/port_guard.h"
#include "shell/shell.h"

namespace kestrune::engine {
namespace {

constexpr std::string_view kCleanupLogTarget = "kestrune_lib::engine::cleanup";
constexpr std::string_view kDefaultRpcPortText = "29100";
// 128 bits of randomness, as 32 hexadecimal digits.
constexpr std::size_t kSecretBytes = 16;

using Clock = std::chrono::steady_clock;

// "+" then digits, value at most 65535 (leading zeros allowed).
bool valid_port_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

std::string os_error(int err) {
  return config::os_error_text(err);
}

// Creates `dir` when missing (0700 for the directory itself; missing parents
// get the usual mode). An existing directory keeps its mode.
std::expected<void, std::string> create_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(config::os_error_text(ec));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  return {};
}

std::string log_level_from_preferences(App& app) {
  auto store = config::open_store(app, config::kConfigStore);
  if (!store) return "info";
  const auto prefs = config::preferences_store(**store);
  if (!prefs || !prefs->is_object()) return "info";
  const auto it = prefs->find("aria2LogLevel");
  if (it == prefs->end() || !it->is_string()) return "info";
  const auto& level = it->get_ref<const std::string&>();
  for (std::string_view known : {"error", "warn", "info", "debug", "trace"}) {
    if (level == known) return level;
  }
  return "info";
}

std::expected<std::string, std::string> random_secret() {
  const auto bytes = random_bytes(kSecretBytes);
  if (!bytes) return std::unexpected(os_error(bytes.error()));
  return hex_lower(*bytes);
}

// The engine RPC never runs without a secret: when the preferences hold none,
// one is generated and saved to config.json before aria2.conf is written, so
// the client and the engine configuration read the same value.
std::expected<void, std::string> ensure_rpc_secret(App& app) {
  auto store = config::open_store(app, config::kConfigStore);
  if (!store) return std::unexpected("Failed to open config.json: " + store.error());
  auto prefs = config::preferences_store(**store).value_or(nlohmann::json::object());
  if (!prefs.is_object()) {
    // Preferences of another type read as defaults everywhere; they must not
    // keep the engine from getting its secret.
    log::warn(kLifecycleLogTarget,
              "engine: preferences in config.json are not an object; starting them afresh");
    prefs = nlohmann::json::object();
  }
  if (auto it = prefs.find("rpcSecret");
      it != prefs.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    return {};
  }
  auto secret = random_secret();
  if (!secret) return std::unexpected("Failed to generate RPC secret: " + secret.error());
  prefs["rpcSecret"] = std::move(*secret);
  (*store)->set("preferences", std::move(prefs));
  auto saved = (*store)->save();
  if (!saved) return std::unexpected("Failed to save RPC secret: " + saved.error());
  log::info(kLifecycleLogTarget, "engine: generated a new RPC secret");
  return {};
}

// Engine processes a stop asked to terminate, kept until they are seen to have
// ended, so that one that ignores SIGTERM is not forgotten while it runs on.
struct TerminatingEngines {
  std::mutex mutex;
  std::vector<std::shared_ptr<PipedProcess>> processes;  // guarded by mutex

  // Drops the processes that have ended; true when none is left.
  bool prune() {
    std::lock_guard lk(mutex);
    std::erase_if(processes, [](const auto& p) { return p->exited(); });
    return processes.empty();
  }
};

TerminatingEngines& terminating_engines(App& app) {
  static std::mutex registration;
  std::lock_guard lk(registration);
  if (auto* state = app.state<TerminatingEngines>()) return *state;
  return app.emplace<TerminatingEngines>();
}

bool supervisor_wants_engine(App& app) {
  auto* supervisor = app.state<EngineSupervisor>();
  return supervisor != nullptr && supervisor->desired_running();
}

struct PreparedSpawn {
  std::optional<SpawnedProcess> spawned;  // nothing when the engine is no longer wanted
  config::RpcSettings rpc;                // what aria2.conf holds
};

// Steps 4 to 17 of the preparation: everything from reading system.json to
// the spawn.
Result<PreparedSpawn> prepare_engine_files_and_spawn(App& app) {
  // Both settings files first: one that cannot be read is named as the cause,
  // not the first later step that happens to read it.
  auto system_store = config::open_store(app, config::kSystemStore);
  if (!system_store) {
    return fail(AppError::store("Failed to open system.json: " + system_store.error()));
  }
  if (auto config_store = config::open_store(app, config::kConfigStore); !config_store) {
    return fail(AppError::store("Failed to open config.json: " + config_store.error()));
  }
  nlohmann::json options = (*system_store)->entries();
  if (auto normalized = normalize_engine_proxy_options(options); !normalized) {
    return fail(normalized.error());
  }

  // Port conflicts are the port guard's business; this only notes the value.
  std::string rpc_port(kDefaultRpcPortText);
  if (auto it = options.find("rpc-listen-port"); it != options.end() && it->is_string()) {
    rpc_port = it->get<std::string>();
  }
  if (valid_port_text(rpc_port)) {
    log::debug(
        kCleanupLogTarget,
        fmt::format("engine: leaving occupied port {} to native conflict recovery", rpc_port));
  } else {
    log::warn(kCleanupLogTarget,
              fmt::format("cleanup_port: rejected invalid port value: {}", rpc_port));
  }

  auto engine_error = [](std::string text) { return fail(AppError::engine(std::move(text))); };

  // An empty download directory means the engine's default one.
  if (auto it = options.find("dir");
      it != options.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    const fs::path dir = it->get<std::string>();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return engine_error(fmt::format("Failed to create download directory '{}': {}",
                                      path_to_string_lossy(dir), config::os_error_text(ec)));
    }
  }

  auto data_dir = app.shell().app_data_dir();
  if (!data_dir) return engine_error("Failed to get app data dir: " + data_dir.error().text());
  if (auto made = create_private_dir(*data_dir); !made) {
    return engine_error("Failed to create app data directory: " + made.error());
  }

  // The session lists the user's downloads with their URIs: 0600.
  const fs::path session = *data_dir / kEngineSessionFile;
  // Something that is no file there (a directory) would stop every engine
  // start: it is kept beside, and the engine starts with an empty session.
  std::error_code session_ec;
  if (const auto found = fs::symlink_status(session, session_ec);
      fs::exists(found) && !fs::is_regular_file(found)) {
    auto backup = config::move_damaged_aside(session);
    if (!backup) {
      return engine_error(
          fmt::format("Download session '{}' is not a file and could not be "
                      "moved aside: {}",
                      path_to_string_lossy(session), backup.error()));
    }
    config::install_config_stores(app).note_damaged(session, *backup, "not a file");
  }
  const int fd = ::open(session.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return engine_error(fmt::format("Failed to create download session '{}': {}",
                                    path_to_string_lossy(session), os_error(errno)));
  }

  const fs::path state_dir = *data_dir / "engine" / "state";
  if (auto made = create_private_dir(*data_dir / "engine"); !made) {
    return engine_error("Failed to create engine state directory: " + made.error());
  }
  if (auto made = create_private_dir(state_dir); !made) {
    return engine_error("Failed to create engine state directory: " + made.error());
  }

  auto log_settings = engine_log_path(app);
  if (!log_settings) return engine_error(log_settings.error());

  auto ed2k = ed2k::ensure_ed2k_bootstrap_files(app);
  if (!ed2k)
    return engine_error("Failed to prepare ED2K bootstrap cache: " + ed2k.error().to_string());

  auto blocklist = bt_blocklist::engine_bt_peer_blocklist_path(app);
  if (!blocklist) {
    return engine_error("Failed to prepare BT peer blocklist: " + blocklist.error().to_string());
  }

  if (auto secret = ensure_rpc_secret(app); !secret) return engine_error(secret.error());

  EngineRuntimePaths paths{.session_file = path_to_string_lossy(session),
                           .state_dir = path_to_string_lossy(state_dir),
                           .log_file = log_settings->path,
                           .log_level = log_settings->level,
                           .ed2k_server_list = ed2k->first,
                           .ed2k_node_list = ed2k->second,
                           .bt_peer_blocklist = *blocklist};
  auto conf = write_engine_conf(app, options, paths);
  if (!conf) return engine_error(conf.error());

  const auto args = engine_launch_args(conf->path);

  // A stop that came while the files were written prevents the spawn.
  if (!supervisor_wants_engine(app))
    return PreparedSpawn{.spawned = std::nullopt, .rpc = conf->rpc};

  auto spawned = spawn_engine_process(app.runtime(), args);
  if (!spawned) return engine_error(spawned.error());
  return PreparedSpawn{.spawned = std::move(*spawned), .rpc = std::move(conf->rpc)};
}

}  // namespace

fs::path engine_program_path() {
  if (const char* custom = std::getenv(std::string(kEnginePathEnv).c_str());
      custom != nullptr && *custom != '\0') {
    return custom;
  }
  return executable_dir() / kEngineProgramName;
}

std::vector<std::string> engine_launch_args(const fs::path& conf_path) {
  return {"--conf-path=" + path_to_string_lossy(conf_path)};
}

std::expected<SpawnedProcess, std::string> spawn_engine_process(
    Runtime& runtime, const std::vector<std::string>& args) {
  log::info(kEngineLogTarget, "engine_spawn_started",
            {{"event", "engine_spawn_started"}, {"argument_count", std::to_string(args.size())}});
  ProcessSpawnRequest request{.program = engine_program_path(), .args = args};
  for (std::string_view name : kEngineProxyVariables) request.env.emplace_back(name, "");
  auto spawned = spawn_piped_process(runtime, request);
  if (!spawned) return std::unexpected("Failed to spawn Vantoro: " + spawned.error());
  return spawned;
}

std::expected<EngineLogSettings, std::string> engine_log_path(App& app) {
  auto dir = app.shell().app_log_dir();
  if (!dir) return std::unexpected("Failed to get app log dir: " + dir.error().text());
  return EngineLogSettings{.path = path_to_string_lossy(*dir / kEngineLogFile),
                           .level = log_level_from_preferences(app)};
}

Result<EngineLaunch> prepare_and_spawn_engine(App& app) {
  if (!supervisor_wants_engine(app)) return EngineLaunch{.cancelled = true};
  auto* state = app.state<EngineState>();
  if (state == nullptr) return fail(AppError::engine("EngineState is not managed"));

  std::lock_guard launch(state->launch_mutex());
  if (engine_process_present(*state)) {
    // An engine started earlier: its settings are read back from config.json.
    auto rpc = config::read_rpc_settings(app);
    if (!rpc) return fail(rpc.error());
    return EngineLaunch{.cancelled = false, .rpc = std::move(*rpc)};
  }

  auto prepared = prepare_engine_files_and_spawn(app);
  if (!prepared) return fail(prepared.error());
  if (!prepared->spawned) return EngineLaunch{.cancelled = true};
  SpawnedProcess* spawned = &*prepared->spawned;

  const std::uint32_t pid = spawned->child->pid();
  log::info(kEngineLogTarget, "engine_started",
            {{"event", "engine_started"}, {"pid", std::to_string(pid)}});
  state->set_child(spawned->child);
  // The probe points the client at this engine once it holds its port.
  if (auto* client = app.state<aria2::RpcClient>()) aria2::detach_rpc_client(*client);
  clear_engine_stderr_tail(*state);
  const std::uint32_t generation = state->next_generation();
  spawn_engine_output_reader(app, std::move(spawned->events), pid, generation);
  return EngineLaunch{.cancelled = false, .rpc = std::move(prepared->rpc)};
}

std::expected<void, std::string> kill_engine_process(App& app, bool force) {
  auto* state = app.state<EngineState>();
  if (state == nullptr) return {};
  // From here on the output reader of the process being stopped is stale: its
  // end is expected, not a crash.
  state->next_generation();
  std::lock_guard launch(state->launch_mutex());
  std::shared_ptr<EngineChild> child = state->take_child();
  if (!child) return {};
  // No call may follow the engine out: its port may be taken by another program next.
  if (auto* client = app.state<aria2::RpcClient>()) aria2::detach_rpc_client(*client);
  const std::uint32_t pid = child->pid();
  auto signalled = force ? child->kill() : child->terminate();
  if (!signalled) {
    // The process may still run: keep holding it, so a later stop finds it.
    state->set_child(std::move(child));
    return std::unexpected(fmt::format("{} engine PID {}: {}",
                                       force ? "Failed to stop" : "Failed to terminate", pid,
                                       signalled.error().text()));
  }
  if (force) kill_lingering_engine_processes(app);
  // Kept until it has ended, so a stop can wait for it, a killed one too:
  // its teardown takes a moment, and the program does not end before it.
  if (auto piped = std::dynamic_pointer_cast<PipedProcess>(child)) {
    auto& terminating = terminating_engines(app);
    std::lock_guard lk(terminating.mutex);
    terminating.processes.push_back(std::move(piped));
  }
  log::info(kLifecycleLogTarget, fmt::format("stopped engine process: PID {}", pid));
  return {};
}

bool wait_engine_process_exit(App& app, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  auto& terminating = terminating_engines(app);
  for (;;) {
    auto* state = app.state<EngineState>();
    const bool held = state != nullptr && engine_process_present(*state);
    const bool all_ended = terminating.prune();
    if (!held && all_ended) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kEngineExitPoll);
  }
}

std::size_t kill_lingering_engine_processes(App& app) {
  auto& terminating = terminating_engines(app);
  std::vector<std::shared_ptr<PipedProcess>> lingering;
  {
    std::lock_guard lk(terminating.mutex);
    lingering.swap(terminating.processes);
  }
  std::size_t killed = 0;
  for (const auto& process : lingering) {
    if (process->exited()) continue;
    if (auto result = process->kill(); !result) {
      log::warn(kLifecycleLogTarget, fmt::format("Failed to stop engine PID {}: {}", process->pid(),
                                                 result.error().text()));
      std::lock_guard lk(terminating.mutex);
      terminating.processes.push_back(process);
      continue;
    }
    log::warn(kLifecycleLogTarget,
              fmt::format("engine PID {} outlasted SIGTERM; killed it", process->pid()));
    ++killed;
  }
  return killed;
}

void wait_engine_ports_released(App& app, Clock::duration limit) {
  auto store = config::open_store(app, config::kConfigStore);
  if (!store) {
    const auto error = AppError::store("Failed to open config.json: " + store.error());
    log::warn(kLifecycleLogTarget,
              "restart: failed to wait for engine port release: " + error.to_string());
    return;
  }
  const auto prefs = config::preferences_store(**store).value_or(nlohmann::json::object());
  const auto rpc = config::read_rpc_port(prefs);
  const auto bt = config::read_port_value(prefs, "listenPort", config::kDefaultBtListenPort);
  const auto ed2k =
      config::read_port_value(prefs, "ed2kListenPort", config::kDefaultEd2kListenPort);
  const auto ed2k_udp =
      config::read_port_value(prefs, "ed2kUdpListenPort", config::kDefaultEd2kUdpListenPort);

  auto released = [&] {
    return port_guard::tcp_port_free(rpc) && port_guard::tcp_port_free(bt) &&
           port_guard::udp_port_free(bt) && (ed2k == 0 || port_guard::tcp_port_free(ed2k)) &&
           (ed2k_udp == 0 || port_guard::udp_port_free(ed2k_udp));
  };
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (released()) return;
    const auto now = Clock::now();
    if (now >= deadline) {
      const double seconds = std::chrono::duration<double>(limit).count();
      log::warn(kLifecycleLogTarget,
                fmt::format("restart: engine ports still occupied after {}s", seconds));
      return;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kEnginePortReleasePoll, deadline - now));
  }
}

std::vector<std::string> collect_completed_results(const std::vector<aria2::Aria2Task>& tasks) {
  std::vector<std::string> gids;
  for (const auto& task : tasks) {
    if (task.status == "complete") gids.push_back(task.gid);
  }
  return gids;
}

}  // namespace kestrune::engine
