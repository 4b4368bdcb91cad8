#include "commands/config.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/log.h"
#include "app/paths.h"
#include "commands/dispatcher.h"
#include "engine/cleanup.h"
#include "engine/config.h"
#include "services/bt_blocklist/cache.h"
#include "services/config/files.h"
#include "services/config/store.h"
#include "services/ed2k/bootstrap.h"

namespace kestrune::commands {

namespace {

constexpr std::string_view kConfigLogTarget = "kestrune_lib::commands::config";

Result<void> clear_store(App& app, std::string_view name) {
  auto store = config::open_store(app, name);
  if (!store) return fail(AppError::store(store.error()));
  // No explicit save: the store's automatic save rewrites the file shortly.
  (*store)->clear();
  return {};
}

}  // namespace

Result<void> factory_reset(App& app) {
  log::warn(kConfigLogTarget, "config:factory-reset");
  for (auto name : {config::kUserStore, config::kSystemStore, config::kConfigStore}) {
    if (auto cleared = clear_store(app, name); !cleared) return cleared;
  }
  if (auto cleared = engine::clear_engine_session(app.shell()); !cleared) {
    return fail(AppError::io(cleared.error()));
  }
  if (auto removed = bt_blocklist::remove_bt_peer_blocklist_cache(app); !removed) return removed;
  return ed2k::remove_ed2k_bootstrap_files(app);
}

Result<void> replace_system_config(App& app, const nlohmann::json& config) {
  auto store = config::open_store(app, config::kSystemStore);
  if (!store) return fail(AppError::store(store.error()));
  (*store)->clear();
  std::size_t keys = 0;
  if (config.is_object()) {
    // Names and values are checked by the engine configuration writer, not here.
    for (const auto& [key, value] : config.items()) (*store)->set(key, value);
    keys = config.size();
  }
  if (auto saved = (*store)->save(); !saved) return fail(AppError::store(saved.error()));
  log::debug(kConfigLogTarget, fmt::format("config:replace-system keys={}", keys));
  return {};
}

namespace {

// The page names the file it chose by its full path. A blank or relative path
// would land in whatever the working directory is, under a name nobody chose.
std::optional<std::string> backup_path_problem(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return "No file was chosen";
  if (!path.is_absolute()) return "The path must be an absolute file path";
  return std::nullopt;
}

}  // namespace

Result<void> write_settings_backup_file(const std::filesystem::path& path,
                                        const std::string& content) {
  if (auto usable = check_path_text(path.native()); !usable) return usable;
  if (auto problem = backup_path_problem(path)) {
    return fail(AppError::io("Failed to write settings backup: " + *problem));
  }
  // A backup may hold the RPC and API secrets: a new file is readable by its owner only.
  auto written = config::write_file_bytes(path, content, 0600, /*sync=*/false);
  if (!written) return fail(AppError::io("Failed to write settings backup: " + written.error()));
  return {};
}

Result<std::string> read_settings_backup_file(const std::filesystem::path& path) {
  if (auto usable = check_path_text(path.native()); !usable) return fail(usable.error());
  if (auto problem = backup_path_problem(path)) {
    return fail(AppError::io("Failed to read settings backup: " + *problem));
  }
  auto text = config::read_file_utf8(path);
  if (!text) return fail(AppError::io("Failed to read settings backup: " + text.error()));
  return std::move(*text);
}

Result<std::string> get_engine_conf_path(App& app) {
  auto path = engine::engine_conf_path(app.shell());
  if (!path) return fail(AppError::io(path.error()));
  return config::path_to_string_lossy(*path);
}

void register_config_commands(CommandTable& table) {
  using nlohmann::json;
  // Resets, saves and backups write (and flush) files: they run on the blocking
  // pool, not the window's thread, and answer once the files are written.
  table.add_blocking("factory_reset", [](App& app, const Args&) -> Result<json> {
    if (auto done = factory_reset(app); !done) return fail(done.error());
    return json(nullptr);
  });
  table.add_blocking("replace_system_config", [](App& app, const Args& args) -> Result<json> {
    const auto config = args.required<json>("config");
    if (auto done = replace_system_config(app, config); !done) return fail(done.error());
    return json(nullptr);
  });
  table.add_blocking("write_settings_backup_file", [](App&, const Args& args) -> Result<json> {
    const auto path = args.required<std::string>("path");
    const auto content = args.required<std::string>("content");
    if (auto done = write_settings_backup_file(path, content); !done) return fail(done.error());
    return json(nullptr);
  });
  table.add_blocking("read_settings_backup_file", [](App&, const Args& args) -> Result<json> {
    const auto path = args.required<std::string>("path");
    auto text = read_settings_backup_file(path);
    if (!text) return fail(text.error());
    return json(std::move(*text));
  });
  // Settings files found damaged before the page listened for "settings:damaged".
  table.add_sync("take_pending_settings_damage", [](App& app, const Args&) -> Result<json> {
    json notices = json::array();
    if (auto* stores = app.state<config::ConfigStores>()) {
      for (auto& notice : stores->take_damage_notices()) notices.push_back(std::move(notice));
    }
    return notices;
  });
  table.add_sync("get_engine_conf_path", [](App& app, const Args&) -> Result<json> {
    auto path = get_engine_conf_path(app);
    if (!path) return fail(path.error());
    return json(std::move(*path));
  });
}

}  // namespace kestrune::commands
