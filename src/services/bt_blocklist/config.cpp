/*
 * Reads the block-list settings, which lie as flat keys among the other preferences, into a
 * BtPeerBlocklistConfig. Loading opens config.json, takes the preferences value and passes it to
 * the parser, which lets the record reader fill the struct by the descriptor. A store without
 * preferences gives the defaults, while a malformed setting is an error; the engine start path in
 * cache.cpp is more lenient and does not come through here.
 */
#include "services/bt_blocklist/config.h"

#include <nlohmann/json.hpp>

#include "record_io/describe.h"
#include "services/config/preferences.h"
#include "services/config/store.h"

namespace kestrune::bt_blocklist {

// The pointer is never read; its type only selects this overload. The descriptor is built on the
// first call and lives until exit, so the returned reference stays valid. The enabled and address
// keys are also spelled out in engine_bt_peer_blocklist_path, so renaming one means changing both
// places.
const record_io::RecordDesc& json_record(const BtPeerBlocklistConfig*) {
  static const record_io::RecordDesc desc{
      "BtPeerBlocklistConfig",
      {
          record_io::field<&BtPeerBlocklistConfig::enabled>("btPeerBlocklistEnabled",
                                                            record_io::defaulted),
          record_io::field<&BtPeerBlocklistConfig::url>("btPeerBlocklistUrl", record_io::defaulted),
          record_io::field<&BtPeerBlocklistConfig::auto_sync>("btPeerBlocklistAutoSync",
                                                              record_io::defaulted),
          record_io::field<&BtPeerBlocklistConfig::sync_interval_hours>(
              "btPeerBlocklistSyncIntervalHours", record_io::defaulted),
          record_io::field<&BtPeerBlocklistConfig::proxy>("proxy", record_io::defaulted),
      }};
  return desc;
}

record_io::ReadResult<BtPeerBlocklistConfig> parse_bt_peer_blocklist_config(
    nlohmann::json preferences) {
  // The settings are keys of the preferences object; no other form is read.
  if (!preferences.is_object()) {
    return std::unexpected(record_io::ReadError{
        record_io::invalid_type(preferences, "struct BtPeerBlocklistConfig"), {}});
  }
  return record_io::read_value<BtPeerBlocklistConfig>(std::move(preferences));
}

Result<BtPeerBlocklistConfig> load_bt_peer_blocklist_config(App& app) {
  auto store = config::open_store(app, config::kConfigStore);
  if (!store) return fail(AppError::store("Failed to open config.json: " + store.error()));
  auto prefs = config::preferences_store(**store);
  // Having no preferences is not a failure: the list is then enabled with a 24 hour interval.
  if (!prefs) return BtPeerBlocklistConfig{};
  auto parsed = parse_bt_peer_blocklist_config(std::move(*prefs));
  if (!parsed) {
    return fail(
        AppError::store("Failed to parse BT peer blocklist config: " + parsed.error().display()));
  }
  return std::move(*parsed);
}

}  // namespace kestrune::bt_blocklist
