#pragma once
// Keeping the engine's peer block list current: one update routine that makes
// sure a usable cache exists, decides whether a new list is due, downloads and
// normalises it, replaces the cache file and tells the running engine to load
// it (changeGlobalOption bt-peer-blocklist). The commands and the hourly
// service all go through it, one run at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/awaitable.h"
#include "app/error.h"
#include "app/sync.h"
#include "net/proxy_settings.h"
#include "net/url.h"
#include "services/bt_blocklist/cache.h"
#include "services/bt_blocklist/config.h"

namespace kestrune {
class App;
}
namespace kestrune::tasks {
class TaskServiceState;
}

namespace kestrune::bt_blocklist {

inline constexpr std::string_view kBlocklistCommandsLogTarget =
    "kestrune_lib::commands::bt_blocklist";
inline constexpr std::uint64_t kMaxBtPeerBlocklistBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kBlocklistFetchTimeout{30};
inline constexpr unsigned kBlocklistMaxRedirects = 5;
// An update asked for while no list address is set.
inline constexpr std::string_view kNoBlocklistUrlMessage =
    "No block list address is set: enter the address of a list to follow in Settings";

// What the engine made of the list it was told about.
struct EngineBlocklistOutcome {
  bool applied = true;
  std::string reason;  // the engine's words when it cannot apply a list
};

// Serialises every run of update_bt_peer_blocklist, in arrival order, and
// remembers what the engine last said about the list, for the status.
struct BtPeerBlocklistUpdateState {
  AsyncMutex lock;

  void remember(EngineBlocklistOutcome outcome);
  void forget();
  [[nodiscard]] std::optional<EngineBlocklistOutcome> engine_outcome() const;

 private:
  mutable std::mutex outcome_mutex_;
  std::optional<EngineBlocklistOutcome> outcome_;
};

struct BlocklistUpdateOptions {
  std::chrono::milliseconds timeout = kBlocklistFetchTimeout;
  // Unix milliseconds for the due test; the system clock when empty.
  std::function<std::uint64_t()> now_millis;
};

// Unix milliseconds of the system clock (0 before 1970).
[[nodiscard]] std::uint64_t system_now_millis();

// Whether the cache should be replaced: still the shipped snapshot, another
// configured url, or older than the sync interval.
[[nodiscard]] bool bt_peer_blocklist_update_due(const BtPeerBlocklistStatus& status,
                                                const BtPeerBlocklistConfig& config,
                                                std::uint64_t now_millis);
[[nodiscard]] bool bt_peer_blocklist_update_due(const BtPeerBlocklistStatus& status,
                                                const BtPeerBlocklistConfig& config);

// The manual proxy when its scope holds "update-trackers", with the stored
// credentials; nothing otherwise.
[[nodiscard]] std::optional<std::string> bt_peer_blocklist_proxy_url(
    const net::BlocklistProxyConfig& proxy);

// An absolute http or https URL (Io errors otherwise).
[[nodiscard]] Result<net::Url> validate_bt_peer_blocklist_url(std::string_view source);

// changeGlobalOption {"bt-peer-blocklist": path or ""}. An engine that
// answers it cannot filter peers (error data.kind "unsupported") is no
// failure of the update: the outcome says the list is not applied.
[[nodiscard]] awaitable<Result<EngineBlocklistOutcome>> apply_bt_peer_blocklist_to_engine(
    tasks::TaskServiceState& tasks, std::optional<fs::path> path);

// True for the engine's refusal of something it cannot do at all.
[[nodiscard]] bool is_engine_unsupported(const AppError& error);

// The one update routine. `force` downloads whenever the list is switched on.
[[nodiscard]] awaitable<Result<BtPeerBlocklistStatus>> update_bt_peer_blocklist(
    App& app, BtPeerBlocklistUpdateState& state, tasks::TaskServiceState& tasks, bool force,
    BlocklistUpdateOptions options = {});

// The status command: installs the shipped snapshot when needed, reads the
// cache; no lock, no download, no engine call (what the engine last said
// comes from the update state, when one is managed). Blocking.
[[nodiscard]] Result<BtPeerBlocklistStatus> get_bt_peer_blocklist_status(App& app);

}  // namespace kestrune::bt_blocklist
