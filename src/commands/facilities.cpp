#include "commands/facilities.h"

#include <algorithm>
#include <cctype>

#include "app/app.h"
#include "commands/dispatcher.h"
#include "net/text.h"
#include "services/config/store.h"
#include "shell/autostart.h"
#include "shell/deep_link_facility.h"
#include "shell/shell.h"

namespace kestrune::commands {

namespace {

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
  return net::ascii_starts_with_lower(url, "http://") ||
         net::ascii_starts_with_lower(url, "https://") ||
         net::ascii_starts_with_lower(url, "mailto:") || net::ascii_starts_with_lower(url, "tel:");
}

Result<json> from_void(Result<void> r) {
  if (!r) return fail(std::move(r.error()));
  return json(nullptr);
}

// The page's own reads and writes of the three configuration stores. Only
// those three files can be named, so a page cannot reach any other file.
Result<std::shared_ptr<config::ConfigStore>> page_store(App& app, const Args& args) {
  const auto name = args.required<std::string>("path");
  if (name != config::kConfigStore && name != config::kSystemStore && name != config::kUserStore) {
    return fail(AppError::invalid_input("Unknown store " + name));
  }
  auto store = config::open_store(app, name);
  if (!store) return fail(AppError::store("Failed to open " + name + ": " + store.error()));
  return std::move(*store);
}

// A command on one of the stores: `fn` gets the store and the arguments.
template <class Fn>
SyncBody store_command(Fn fn) {
  return [fn](App& app, const Args& args) -> Result<json> {
    auto store = page_store(app, args);
    if (!store) return fail(std::move(store.error()));
    return fn(**store, args);
  };
}

}  // namespace

void register_facility_commands(CommandTable& table) {
  register_page_facility_commands(table);
  // Writing the entry flushes it to disk: that runs on the blocking pool.
  table.add_blocking(facility("autostart|enable"),
                     [](App& app, const Args&) { return from_void(autostart_of(app).enable()); });
  table.add_blocking(facility("autostart|disable"),
                     [](App& app, const Args&) { return from_void(autostart_of(app).disable()); });
  table.add_sync(facility("autostart|is_enabled"), [](App& app, const Args&) -> Result<json> {
    return json(autostart_of(app).is_enabled());
  });
  table.add_sync(facility("opener|open_url"), [](App& app, const Args& args) -> Result<json> {
    const auto url = args.required<std::string>("url");
    if (!openable_url(url)) return fail(AppError::invalid_input("Not allowed to open " + url));
    return from_void(app.shell().open_url(url));
  });
  table.add_sync(facility("deep-link|get_current"), [](App& app, const Args&) -> Result<json> {
    auto* deep_links = app.state<DeepLinkFacility>();
    auto current = deep_links ? deep_links->current() : std::nullopt;
    return current ? json(json::array({*current})) : json(nullptr);
  });

  table.add_sync(facility("store|get"),
                 store_command([](config::ConfigStore& s, const Args& args) -> Result<json> {
                   auto value = s.get(args.required<std::string>("key"));
                   return value ? *value : json(nullptr);
                 }));
  table.add_sync(facility("store|has"),
                 store_command([](config::ConfigStore& s, const Args& args) -> Result<json> {
                   return json(s.has(args.required<std::string>("key")));
                 }));
  table.add_sync(facility("store|set"),
                 store_command([](config::ConfigStore& s, const Args& args) -> Result<json> {
                   s.set(args.required<std::string>("key"), args.required<json>("value"));
                   return json(nullptr);
                 }));
  table.add_sync(facility("store|delete"),
                 store_command([](config::ConfigStore& s, const Args& args) -> Result<json> {
                   return json(s.erase(args.required<std::string>("key")));
                 }));
  table.add_sync(facility("store|clear"),
                 store_command([](config::ConfigStore& s, const Args&) -> Result<json> {
                   s.clear();
                   return json(nullptr);
                 }));
  table.add_sync(facility("store|keys"),
                 store_command([](config::ConfigStore& s, const Args&) -> Result<json> {
                   return json(s.keys());
                 }));
  table.add_sync(facility("store|entries"),
                 store_command([](config::ConfigStore& s, const Args&) -> Result<json> {
                   return s.entries();
                 }));
  table.add_sync(facility("store|length"),
                 store_command([](config::ConfigStore& s, const Args&) -> Result<json> {
                   return json(s.size());
                 }));
  // A save flushes the file to disk, so it runs on the blocking pool.
  table.add_blocking(
      facility("store|save"),
      store_command([](config::ConfigStore& s, const Args& args) -> Result<json> {
        auto saved = s.save();
        if (!saved) {
          return fail(AppError::store("Failed to save " + args.required<std::string>("path") +
                                      ": " + saved.error()));
        }
        return json(nullptr);
      }));

  // The exit and the restart come after the reply, so the page sees its call
  // resolve before the exit begins.
  table.add_sync(
      facility("process|exit"),
      [](App&, const Args& args) -> Result<json> {
        (void)args.optional<int>("code");
        return json(nullptr);
      },
      [](App& app, const Args& args) { app.shell().exit(args.optional<int>("code").value_or(0)); });
  table.add_sync(
      facility("process|restart"), [](App&, const Args&) -> Result<json> { return json(nullptr); },
      [](App& app, const Args&) { app.shell().restart(); });
}

}  // namespace kestrune::commands
