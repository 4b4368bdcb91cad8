#pragma once
// The configuration stores: config.json (preferences), system.json (the user's
// engine options) and user.json. Each file is one JSON object whose members
// are the store's entries. The process keeps exactly one in-memory instance
// per file, shared by the back end and the front end's store operations, so a
// value the front end has just set is what the next back-end read sees. Every
// change schedules a save 100 ms after the last one.
//
//   auto store = config::open_store(app, config::kConfigStore);
//   if (!store) return fail(AppError::store("Failed to open config.json: " + store.error()));
//   auto prefs = (*store)->get("preferences");

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {
class App;
}

namespace kestrune::config {

namespace fs = std::filesystem;

inline constexpr std::string_view kConfigStore = "config.json";
inline constexpr std::string_view kSystemStore = "system.json";
inline constexpr std::string_view kUserStore = "user.json";

// The delay between the last change and the automatic save.
inline constexpr std::chrono::milliseconds kAutoSaveDelay{100};

// Store operations fail with the facility's own error text.
template <class T>
using StoreResult = std::expected<T, std::string>;

class ConfigStores;

class ConfigStore : public std::enable_shared_from_this<ConfigStore> {
 public:
  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }

  // A copy of the entry's value, or nothing.
  [[nodiscard]] std::optional<nlohmann::json> get(std::string_view key) const;
  [[nodiscard]] bool has(std::string_view key) const;
  // Keys of all entries, in byte order.
  [[nodiscard]] std::vector<std::string> keys() const;
  // A copy of all entries as one JSON object.
  [[nodiscard]] nlohmann::json entries() const;
  [[nodiscard]] std::size_t size() const;

  // Changes; each schedules the automatic save.
  void set(std::string key, nlohmann::json value);
  // True when the key was present.
  bool erase(std::string_view key);
  void clear();

  // Writes the file now (0600, atomically). The directory is created 0700 when missing.
  [[nodiscard]] StoreResult<void> save();

  // Writes the file now if a change is still waiting for its automatic save.
  void flush();

 private:
  friend class ConfigStores;
  struct Timer;
  ConfigStore(fs::path path, std::map<std::string, nlohmann::json, std::less<>> entries,
              std::shared_ptr<Timer> timer);
  void schedule_save();

  const fs::path path_;
  mutable std::mutex mutex_;  // guards entries_
  std::map<std::string, nlohmann::json, std::less<>> entries_;
  std::mutex save_mutex_;  // one writer of the file at a time, in change order
  std::shared_ptr<Timer> timer_;
  bool dirty_ = false;  // guarded by mutex_
};

// The process-wide registry of open stores (managed state of the App).
class ConfigStores {
 public:
  // The automatic saves run on the App's blocking pool; `delay` is kAutoSaveDelay in production.
  ConfigStores(App& app, std::chrono::milliseconds delay = kAutoSaveDelay);
  ~ConfigStores();
  ConfigStores(const ConfigStores&) = delete;
  ConfigStores& operator=(const ConfigStores&) = delete;

  // Opens a store by file name in the application data directory. The first
  // open loads the file (an absent file starts empty); later opens return the
  // same instance. A file that is not a JSON object fails to open, and is
  // never overwritten by an empty store.
  [[nodiscard]] StoreResult<std::shared_ptr<ConfigStore>> open(std::string_view name);

  // Saves every store that still has a change waiting (exit sequence).
  void flush_all();

  // The damaged files `open` moved aside since the last call, oldest first, as
  // the "settings:damaged" event carried them. The settings are first read
  // before the page listens, so the page asks for these once it does.
  [[nodiscard]] std::vector<nlohmann::json> take_damage_notices();

  // Tells the page (and the notices) that a file of the program's own was moved aside.
  void note_damaged(const fs::path& path, const fs::path& backup, const std::string& reason);

 private:
  App& app_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ConfigStore>, std::less<>> stores_;
  std::vector<nlohmann::json> damage_notices_;  // guarded by mutex_

  void note_damaged_locked(const fs::path& path, const fs::path& backup, const std::string& reason);
};

// At most this many damage notices wait for the page; older ones are dropped.
inline constexpr std::size_t kMaxDamageNotices = 16;

// Renames a damaged file to "<name>.damaged-<UTC time>" beside it (with "-2",
// "-3"... when that is taken), never replacing an earlier backup; the new path.
[[nodiscard]] StoreResult<fs::path> move_damaged_aside(const fs::path& path);

// Registers the store facility as managed state unless it is there already.
ConfigStores& install_config_stores(App& app);

// Opens a store through the App's facility (registering the facility on first use).
[[nodiscard]] StoreResult<std::shared_ptr<ConfigStore>> open_store(App& app, std::string_view name);

}  // namespace kestrune::config
