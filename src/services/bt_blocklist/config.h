#pragma once
// The peer block-list settings in the preferences of config.json.

#include <cstdint>
#include <string>

#include "app/error.h"
#include "net/proxy_settings.h"
#include "record_io/reader.h"
#include "services/bt_blocklist/cache.h"

namespace kestrune {
class App;
}

namespace kestrune::bt_blocklist {

struct BtPeerBlocklistConfig {
  bool enabled = true;                          // btPeerBlocklistEnabled
  std::string url{kDefaultBtPeerBlocklistUrl};  // btPeerBlocklistUrl, as written
  bool auto_sync = true;                        // btPeerBlocklistAutoSync
  std::uint64_t sync_interval_hours = 24;       // btPeerBlocklistSyncIntervalHours
  net::BlocklistProxyConfig proxy;              // proxy

  friend bool operator==(const BtPeerBlocklistConfig&, const BtPeerBlocklistConfig&) = default;
};
const kestrune::record_io::RecordDesc& json_record(const BtPeerBlocklistConfig*);

// Reads the settings from a preferences value (missing keys take their
// defaults, other keys are ignored); the error is the reader's description.
[[nodiscard]] kestrune::record_io::ReadResult<BtPeerBlocklistConfig> parse_bt_peer_blocklist_config(
    nlohmann::json preferences);

// Store "Failed to open config.json: {}" or "Failed to parse BT peer blocklist config: {}".
[[nodiscard]] Result<BtPeerBlocklistConfig> load_bt_peer_blocklist_config(App& app);

}  // namespace kestrune::bt_blocklist
