/*
 * Keeps settings files as JSON objects in memory and writes them back shortly after a change.
 * ConfigStores::open loads a file on first use and then hands out the same shared ConfigStore. A
 * change updates the entries and dirty_ under mutex_, then re-arms a timer whose handler calls
 * flush, and flush calls save if something is unsaved. save takes save_mutex_ before mutex_, and
 * code that takes both must keep that order. The timer has a mutex of its own, taken after mutex_
 * is released.
 */
#include "services/config/store.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <utility>

#include "app/app.h"
#include "app/log.h"
#include "app/runtime.h"
#include "record_io/bounded.h"
#include "services/config/files.h"
#include "shell/shell.h"

namespace kestrune::config {

namespace {

constexpr std::string_view kLogTarget = "kestrune_lib::services::config";

// Sent to the page when a store file could not be read as a store and was
// moved aside: {"file": "config.json", "backupPath": "<dir>/config.json.damaged-<UTC time>",
// "reason": "not valid JSON"}. A damaged file is never overwritten in place.
constexpr std::string_view kSettingsDamagedEvent = "settings:damaged";

using Entries = std::map<std::string, nlohmann::json, std::less<>>;

// The name is joined to the data directory, so it must be a single path component: "config.json"
// passes, "a/b" and ".." do not. A NUL would cut the path short in C calls such as renameat2.
bool valid_store_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// What a store file held: its entries, or why they cannot be used.
struct Loaded {
  Entries entries;
  std::optional<std::string> damage;  // the file is there but is no store
};

// Damage is a successful result, not an error, because open treats the two differently: damaged
// content is moved aside, while a read failure makes open fail and leaves the file where it is.
StoreResult<Loaded> load_entries(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink counts as present and gives an
    // error instead of an empty store.
    if (!fs::exists(fs::symlink_status(path, ec))) return Loaded{};
    return std::unexpected(
        fmt::format("failed to read {}: {}", path_to_string_lossy(path), bytes.error()));
  }
  // An empty file holds no entries yet.
  if (bytes->find_first_not_of(" \t\r\n") == std::string::npos) return Loaded{};
  // The reasons never quote the file: it may hold secrets, and bytes that are not text.
  auto parsed = record_io::parse_bounded(*bytes);
  // This test comes first because a discarded value is not an object either, and broken text would
  // otherwise get the wrong reason.
  if (parsed.value.is_discarded()) return Loaded{{}, "not valid JSON"};
  if (parsed.too_deep) return Loaded{{}, "nested too deeply"};
  if (!parsed.value.is_object()) return Loaded{{}, "not a JSON object"};
  Loaded loaded;
  for (auto& [key, value] : parsed.value.items()) loaded.entries.emplace(key, std::move(value));
  return loaded;
}

}  // namespace

// "config.json.damaged-20260102T030405Z", or with "-2", "-3"... when that is taken.
StoreResult<fs::path> move_damaged_aside(const fs::path& path) {
  const auto now = std::chrono::system_clock::now();
  const std::string stamp =
      fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(now)));
  const std::string base = path.filename().string() + ".damaged-" + stamp;
  // The stamp counts whole seconds, so two backups within one second collide. The first try uses
  // the bare name, the next "-2", and the last "-100".
  for (int n = 1; n <= 100; ++n) {
    const fs::path backup = path.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
    // Never replaces an earlier backup.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) {
      return backup;
    }
    // Only EEXIST means that the name is taken. Another error would not be cured by a new number,
    // so it ends the search.
    if (errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  return std::unexpected(std::string("too many earlier backups"));
}

// The debounce timer of one store; shared with pending waits.
struct ConfigStore::Timer {
  // A steady_timer must not be used from several threads at once, so the mutex covers each
  // re-arming and the cancel in the destructor.
  Timer(asio::any_io_executor ex, std::chrono::milliseconds d) : timer(std::move(ex)), delay(d) {}
  std::mutex mutex;
  asio::steady_timer timer;
  std::chrono::milliseconds delay;
};

// dirty_ starts false, so a store that is opened but not changed never writes its file.
ConfigStore::ConfigStore(fs::path path, Entries entries, std::shared_ptr<Timer> timer)
    : path_(std::move(path)), entries_(std::move(entries)), timer_(std::move(timer)) {}

// Writes a change that is still waiting for its delay. A timer handler that is already queued
// cannot interfere, since its weak pointer no longer locks once destruction has begun.
ConfigStore::~ConfigStore() {
  {
    std::lock_guard lk(timer_->mutex);
    timer_->timer.cancel();
  }
  flush();
}

std::optional<nlohmann::json> ConfigStore::get(std::string_view key) const {
  std::lock_guard lk(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool ConfigStore::has(std::string_view key) const {
  std::lock_guard lk(mutex_);
  return entries_.contains(key);
}

std::vector<std::string> ConfigStore::keys() const {
  std::lock_guard lk(mutex_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}

nlohmann::json ConfigStore::entries() const {
  std::lock_guard lk(mutex_);
  // Created explicitly as an object so that an empty store gives {} and not null.
  auto out = nlohmann::json::object();
  for (const auto& [k, v] : entries_) out[k] = v;
  return out;
}

std::size_t ConfigStore::size() const {
  std::lock_guard lk(mutex_);
  return entries_.size();
}

void ConfigStore::set(std::string key, nlohmann::json value) {
  {
    std::lock_guard lk(mutex_);
    entries_.insert_or_assign(std::move(key), std::move(value));
    // Set under the same lock as the change, so save cannot copy the new value and miss the flag,
    // or the reverse.
    dirty_ = true;
  }
  schedule_save();
}

bool ConfigStore::erase(std::string_view key) {
  bool removed = false;
  {
    std::lock_guard lk(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      entries_.erase(it);
      removed = true;
    }
    // Set even when the key was absent, so an erase that removes nothing still leads to a write.
    dirty_ = true;
  }
  schedule_save();
  return removed;
}

void ConfigStore::clear() {
  {
    std::lock_guard lk(mutex_);
    entries_.clear();
    dirty_ = true;
  }
  schedule_save();
}

StoreResult<void> ConfigStore::save() {
  // Held from the copy to the end of the write, so an older copy cannot land on disk after a newer
  // one. mutex_ is held only for the copy, and readers do not wait for the disk.
  std::lock_guard writer(save_mutex_);
  auto doc = nlohmann::json::object();
  {
    std::lock_guard lk(mutex_);
    for (const auto& [k, v] : entries_) doc[k] = v;
    // Cleared together with the copy, not after the write: a change made during the write sets it
    // again and is saved later. Clearing it afterwards would lose that change.
    dirty_ = false;
  }
  // Used when the write fails, so that a later flush tries again. It arms no timer: the retry
  // comes with the next change, flush_all or the destructor.
  auto mark_dirty = [this] {
    std::lock_guard lk(mutex_);
    dirty_ = true;
  };

  const fs::path dir = path_.parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // The directory holds secrets (the engine's RPC secret): owner only.
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      // Saved first, because the locking in mark_dirty may change errno.
      const int err = errno;
      mark_dirty();
      return std::unexpected(fmt::format("failed to create directory {}: {}",
                                         path_to_string_lossy(dir), os_error_text(err)));
    }
  }
  // The replace handler substitutes invalid UTF-8 in strings, where the default handler would
  // throw.
  const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  auto written = replace_file_atomically(path_, text, 0600);
  if (!written) {
    mark_dirty();
    return std::unexpected(fmt::format("failed to write {}: {}", path_to_string_lossy(path_),
                                       written.error().message));
  }
  return {};
}

// The lock is dropped before save, which takes mutex_ itself and would deadlock otherwise.
// Failures are only logged, so a caller that needs the result must use save.
void ConfigStore::flush() {
  bool dirty = false;
  {
    std::lock_guard lk(mutex_);
    dirty = dirty_;
  }
  if (!dirty) return;
  if (auto r = save(); !r) {
    log::warn(kLogTarget, "store:save-failed",
              {{"path", path_to_string_lossy(path_)}, {"error", r.error()}});
  }
}

// The handler holds a weak pointer, so a pending wait does not keep the store alive. With a delay
// of 100 ms, changes at 0, 60 and 120 ms lead to one save at about 220 ms.
void ConfigStore::schedule_save() {
  std::weak_ptr<ConfigStore> weak = weak_from_this();
  std::lock_guard lk(timer_->mutex);
  // Re-arming cancels the pending wait, so the save follows the last change.
  timer_->timer.expires_after(timer_->delay);
  timer_->timer.async_wait([weak](const boost::system::error_code& ec) {
    // Set when the wait was cancelled by a later change or by the destructor, each of which sees
    // to the save itself.
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    // A failed automatic save is not reported to whoever made the change.
    self->flush();
  });
}

// ---------------------------------------------------------------------------

ConfigStores::ConfigStores(App& app, std::chrono::milliseconds delay) : app_(app), delay_(delay) {}

ConfigStores::~ConfigStores() {
  flush_all();
}

// For callers that do not hold mutex_. open already holds it and must use note_damaged_locked,
// since locking twice would deadlock.
void ConfigStores::note_damaged(const fs::path& path, const fs::path& backup,
                                const std::string& reason) {
  std::lock_guard lk(mutex_);
  note_damaged_locked(path, backup, reason);
}

void ConfigStores::note_damaged_locked(const fs::path& path, const fs::path& backup,
                                       const std::string& reason) {
  log::warn(kLogTarget, "store:damaged",
            {{"path", path_to_string_lossy(path)},
             {"backup", path_to_string_lossy(backup)},
             {"reason", reason}});
  nlohmann::json notice = {{"file", path_to_string_lossy(path.filename())},
                           {"backupPath", path_to_string_lossy(backup)},
                           {"reason", reason}};
  // When 16 notices wait, the oldest makes room for the new one.
  if (damage_notices_.size() >= kMaxDamageNotices) damage_notices_.erase(damage_notices_.begin());
  damage_notices_.push_back(notice);
  (void)app_.shell().emit(kSettingsDamagedEvent, notice);
}

// mutex_ is held through the load, so two threads opening the same name for the first time cannot
// create two instances. A failed open registers nothing, and the next call tries again.
StoreResult<std::shared_ptr<ConfigStore>> ConfigStores::open(std::string_view name) {
  if (!valid_store_name(name)) {
    return std::unexpected(fmt::format("invalid store name: {}", name));
  }
  std::lock_guard lk(mutex_);
  if (auto it = stores_.find(name); it != stores_.end()) return it->second;
  auto dir = app_.shell().app_data_dir();
  if (!dir) return std::unexpected(dir.error().text());
  fs::path path = *dir / name;
  auto loaded = load_entries(path);
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->damage) {
    // The user's file is never overwritten in place: it is kept beside, and
    // the store starts from the defaults.
    auto backup = move_damaged_aside(path);
    // Without a backup no store is created, since its first save would replace the damaged file.
    if (!backup) {
      return std::unexpected(fmt::format("{} is damaged ({}) and could not be moved aside: {}",
                                         path_to_string_lossy(path), *loaded->damage,
                                         backup.error()));
    }
    note_damaged_locked(path, *backup, *loaded->damage);
  }
  // The automatic save writes a file: it runs on the blocking pool.
  auto timer =
      std::make_shared<ConfigStore::Timer>(app_.runtime().blocking_pool().get_executor(), delay_);
  // make_shared cannot reach the private constructor, but this class can as a friend.
  std::shared_ptr<ConfigStore> store(
      new ConfigStore(std::move(path), std::move(loaded->entries), std::move(timer)));
  stores_.emplace(std::string(name), store);
  return store;
}

// The pointers are copied first so that the disk writes run without mutex_ and do not hold up
// open.
void ConfigStores::flush_all() {
  std::vector<std::shared_ptr<ConfigStore>> stores;
  {
    std::lock_guard lk(mutex_);
    for (const auto& [name, store] : stores_) stores.push_back(store);
  }
  for (const auto& store : stores) store->flush();
}

std::vector<nlohmann::json> ConfigStores::take_damage_notices() {
  std::lock_guard lk(mutex_);
  return std::exchange(damage_notices_, {});
}

ConfigStores& install_config_stores(App& app) {
  // Two threads may ask for the facility first at the same moment.
  static std::mutex install_mutex;
  // The lookup is repeated under this lock: open_store checks without it, so another thread may
  // have registered the facility in the meantime.
  std::lock_guard lk(install_mutex);
  if (auto* stores = app.state<ConfigStores>()) return *stores;
  return app.emplace<ConfigStores>(app);
}

StoreResult<std::shared_ptr<ConfigStore>> open_store(App& app, std::string_view name) {
  auto* stores = app.state<ConfigStores>();
  if (stores == nullptr) stores = &install_config_stores(app);
  return stores->open(name);
}

}  // namespace kestrune::config
