#pragma once
// The peer block-list rule grammar: one IPv4 address, IPv6 address or CIDR
// block per line, "#" comments and blank lines ignored. The normaliser turns a
// source text into the canonical cache text (fixed header, rules in their
// canonical form, first appearance wins).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace kestrune::bt_blocklist {

inline constexpr std::string_view kSnapshotBundled = "bundled";
inline constexpr std::string_view kSnapshotDownloaded = "downloaded";

struct NormalizedBlocklist {
  std::string text;          // the whole cache file
  std::uint64_t rule_count;  // rules kept
};

// Fails with Io "Invalid BT peer blocklist rule at line {}: invalid IP address syntax"
// or "BT peer blocklist contains no valid rules".
[[nodiscard]] Result<NormalizedBlocklist> normalize_bt_peer_blocklist(std::string_view text,
                                                                      std::string_view source,
                                                                      std::string_view label);

// The canonical text of one rule, or nothing when the line is no rule.
[[nodiscard]] std::optional<std::string> canonical_bt_peer_rule(std::string_view rule);

// Lines as the normaliser and the cache reader see them: cut at LF, a CR
// before the LF dropped, a last line without LF kept, nothing after a final LF.
[[nodiscard]] std::vector<std::string_view> split_blocklist_lines(std::string_view text);

}  // namespace kestrune::bt_blocklist
