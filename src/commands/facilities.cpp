#include "commands/facilities.h"

#include <algorithm>
#include <cctype>

#include "services/config/store.h"
#include "shell/autostart.h"
#include "shell/deep_link_facility.h"
#include "shell/shell.h"

namespace kestrune {

namespace {

using commands::Args;
using nlohmann::json;

fs::path program_executable() {
  // An AppImage must be started through its image, not the mounted copy.
  if (const char* image = std::getenv("APPIMAGE"); image != nullptr && *image != '\0') return image;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("kestrune") : exe;
}

Autostart autostart_of(App& app) {
  return Autostart(app.shell().paths().app_config_dir.parent_path(), program_executable());
}

// The opener only hands these schemes to the desktop; anything else could start a local program.
bool openable_url(const std::string& url) {
  std::string lower = url.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.starts_with("http://") || lower.starts_with("https://") ||
         lower.starts_with("mailto:") || lower.starts_with("tel:");
}

Result<json> from_void(Result<void> r) {
  if (!r) return fail(std::move(r.error()));
  return json(nullptr);
}

// The page's own reads and writes of the three configuration stores. Only
// those three files can be named, so a page cannot reach any other file.
Result<json> store_command(App& app, std::string_view command, const Args& args) {
  const auto name = args.required<std::string>("path");
  if (name != config::kConfigStore && name != config::kSystemStore && name != config::kUserStore) {
    return fail(AppError::invalid_input("Unknown store " + name));
  }
  auto store = config::open_store(app, name);
  if (!store) return fail(AppError::store("Failed to open " + name + ": " + store.error()));
  config::ConfigStore& s = **store;
  if (command == "get") {
    auto value = s.get(args.required<std::string>("key"));
    return value ? *value : json(nullptr);
  }
  if (command == "has") return json(s.has(args.required<std::string>("key")));
  if (command == "set") {
    s.set(args.required<std::string>("key"), args.required<json>("value"));
    return json(nullptr);
  }
  if (command == "delete") return json(s.erase(args.required<std::string>("key")));
  if (command == "clear") {
    s.clear();
    return json(nullptr);
  }
  if (command == "keys") return json(s.keys());
  if (command == "entries") return s.entries();
  if (command == "length") return json(s.size());
  if (command == "save") {
    auto saved = s.save();
    if (!saved) return fail(AppError::store("Failed to save " + name + ": " + saved.error()));
    return json(nullptr);
  }
  return fail(AppError::invalid_input("Unknown store command " + std::string(command)));
}

constexpr std::string_view kStorePrefix = "store|";

}  // namespace

bool invoke_facility(App& app, commands::Invoke& invoke) {
  const std::string& name = invoke.command;
  if (!name.starts_with(kFacilityPrefix)) return false;
  const std::string_view command = std::string_view(name).substr(kFacilityPrefix.size());

  std::optional<int> exit_code;
  bool restart = false;
  Result<json> result = json(nullptr);
  try {
    Args args(name, invoke.payload);
    if (command == "autostart|enable") {
      result = from_void(autostart_of(app).enable());
    } else if (command == "autostart|disable") {
      result = from_void(autostart_of(app).disable());
    } else if (command == "autostart|is_enabled") {
      result = json(autostart_of(app).is_enabled());
    } else if (command == "opener|open_url") {
      const auto url = args.required<std::string>("url");
      result = openable_url(url)
                   ? from_void(app.shell().open_url(url))
                   : Result<json>(fail(AppError::invalid_input("Not allowed to open " + url)));
    } else if (command == "deep-link|get_current") {
      auto* facility = app.state<DeepLinkFacility>();
      auto current = facility ? facility->current() : std::nullopt;
      result = current ? json(json::array({*current})) : json(nullptr);
    } else if (command.starts_with(kStorePrefix)) {
      result = store_command(app, command.substr(kStorePrefix.size()), args);
    } else if (command == "process|exit") {
      exit_code = args.optional<int>("code").value_or(0);
    } else if (command == "process|restart") {
      restart = true;
    } else {
      return false;
    }
  } catch (const commands::ArgumentError& e) {
    invoke.reply(std::unexpected(json(e.text)));
    return true;
  }
  invoke.reply(commands::to_reply(std::move(result)));
  // After the reply, so the page sees its call resolve before the exit begins.
  if (exit_code) app.shell().exit(*exit_code);
  if (restart) app.shell().restart();
  return true;
}

}  // namespace kestrune
