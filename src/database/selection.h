#pragma once
// BitTorrent file-selection rows (bt_selection): per task, the magnet
// selection policy it was added under and whether its choice was deferred.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/awaitable.h"
#include "app/error.h"
#include "database/sqlite.h"

namespace kestrune::database {

class DatabaseState;

// How a magnet download's files are chosen. Stored as its JSON string text
// ("\"prompt\"", "\"manual\"", "\"download-all\"").
enum class MagnetSelectionPolicy { Prompt, Manual, DownloadAll };

[[nodiscard]] std::string_view magnet_selection_policy_name(MagnetSelectionPolicy policy);
[[nodiscard]] std::optional<MagnetSelectionPolicy> parse_magnet_selection_policy(
    std::string_view name);
// The stored form: the name as a JSON string.
[[nodiscard]] std::string encode_magnet_selection_policy(MagnetSelectionPolicy policy);
// Reads a stored text: a JSON string naming a variant, or the single-key object
// form {"manual": null}; JSON white space around it is accepted, anything else
// after it is not. The error is the reader's reason.
[[nodiscard]] std::expected<MagnetSelectionPolicy, std::string> decode_magnet_selection_policy(
    std::string_view text);

struct BtSelectionRecord {
  MagnetSelectionPolicy policy = MagnetSelectionPolicy::Prompt;
  bool deferred = false;

  friend bool operator==(const BtSelectionRecord&, const BtSelectionRecord&) = default;
};

using BtSelectionMap = std::unordered_map<std::string, BtSelectionRecord>;

// Every row by gid. A row whose policy does not decode is skipped with a
// warning and deleted, so one bad row cannot fail every later load.
[[nodiscard]] Result<BtSelectionMap> load_bt_selections(Connection& c);
// A new row starts not deferred; an existing row of the gid is left as it is.
[[nodiscard]] Result<void> insert_bt_selection(Connection& c, std::string_view gid,
                                               MagnetSelectionPolicy policy);
[[nodiscard]] Result<void> set_bt_selection_deferred(Connection& c, std::string_view gid,
                                                     bool deferred);
[[nodiscard]] Result<void> delete_bt_selection(Connection& c, std::string_view gid);

[[nodiscard]] awaitable<Result<BtSelectionMap>> load_bt_selections(DatabaseState& state);
[[nodiscard]] awaitable<Result<void>> insert_bt_selection(DatabaseState& state, std::string gid,
                                                          MagnetSelectionPolicy policy);
[[nodiscard]] awaitable<Result<void>> set_bt_selection_deferred(DatabaseState& state,
                                                                std::string gid, bool deferred);
[[nodiscard]] awaitable<Result<void>> delete_bt_selection(DatabaseState& state, std::string gid);

}  // namespace kestrune::database
