/*
 * Keeps the peer block list as one text file on disk, in which "#" lines carry the metadata and
 * the other lines are the rules. Reading counts the rule lines and recovers the source and the
 * snapshot label from the header that the normaliser in rules.cpp wrote. Installing resolves the
 * path, tests the present cache by reading it, and only if that fails normalises the shipped
 * resource and writes it. The engine start consults the preferences first and then installs, so
 * the path it hands out names a cache that was either readable or just written. Nothing here takes
 * a lock.
 */
#include "services/bt_blocklist/cache.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/log.h"
#include "net/text.h"
#include "services/bt_blocklist/rules.h"
#include "services/config/files.h"
#include "services/config/preferences.h"
#include "services/config/store.h"
#include "shell/shell.h"

namespace kestrune::bt_blocklist {

namespace {

constexpr std::string_view kLogTarget = "kestrune_lib::commands::bt_blocklist";
// Has to match the header line written by normalize_bt_peer_blocklist, blank included; a change on
// one side alone loses the source on reading.
constexpr std::string_view kSourcePrefix = "# Source: ";
// The cache holds no secret; ordinary permissions.
constexpr mode_t kCacheFileMode = 0644;

}  // namespace

nlohmann::json to_json(const BtPeerBlocklistStatus& status) {
  return nlohmann::json{
      {"ruleCount", status.rule_count},
      {"fileSize", status.file_size},
      {"modified", status.modified},
      {"source", status.source},
      {"bundled", status.bundled},
      {"engineApplies",
       status.engine_applies ? nlohmann::json(*status.engine_applies) : nlohmann::json(nullptr)},
      {"engineNote",
       status.engine_note.empty() ? nlohmann::json(nullptr) : nlohmann::json(status.engine_note)}};
}

Result<fs::path> bt_peer_blocklist_cache_path(App& app) {
  auto dir = app.shell().app_data_dir();
  if (!dir) return fail(AppError::io("Failed to get app data dir: " + dir.error().text()));
  return *dir / "bt" / "peer-blocklist.txt";
}

// Relies on the writer having normalised the file: a line that does not begin with "#" counts as a
// rule without being checked. Six header lines followed by two addresses give a rule_count of 2.
Result<BtPeerBlocklistStatus> read_bt_peer_blocklist_cache(const fs::path& path) {
  auto text = config::read_file_utf8(path);
  if (!text) return fail(AppError::io(text.error()));
  BtPeerBlocklistStatus status;
  for (std::string_view raw : split_blocklist_lines(*text)) {
    const std::string_view line = net::trim_unicode_whitespace(raw);
    if (line.empty()) continue;
    // An empty source is written as "# Source: " and trimmed here to "# Source:", which no longer
    // has the prefix. The line then passes as an ordinary comment and source stays empty, the same
    // value that was written.
    if (line.starts_with(kSourcePrefix)) {
      status.source = std::string(net::trim_unicode_whitespace(line.substr(kSourcePrefix.size())));
    } else if (line == "# Snapshot: bundled") {
      // Only this exact label marks the shipped snapshot; "# Snapshot: downloaded" falls through
      // as a comment and leaves the flag false.
      status.bundled = true;
    } else if (line.front() != '#') {
      ++status.rule_count;
    }
  }
  // A file with nothing but a header is an error, not an empty list, so
  // install_shipped_bt_peer_blocklist treats it as unusable and writes the snapshot over it.
  if (status.rule_count == 0)
    return fail(AppError::io("BT peer blocklist cache contains no rules"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(AppError::io(config::os_error_text(errno)));
  status.file_size = static_cast<std::uint64_t>(st.st_size);
  // An unreadable time becomes 0, which bt_peer_blocklist_update_due takes as unknown and not as
  // very old.
  status.modified = config::file_modified_millis(path).value_or(0);
  return status;
}

Result<void> write_bt_peer_blocklist_cache(const fs::path& path, std::string_view text) {
  const fs::path dir = path.parent_path();
  // A bare file name has no parent directory and is refused before anything is created.
  if (dir.empty()) return fail(AppError::io("Invalid BT peer blocklist cache path"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(AppError::io(config::os_error_text(ec)));
  auto written = config::replace_file_atomically(path, text, kCacheFileMode);
  if (!written) return fail(AppError::io(written.error().message));
  return {};
}

Result<fs::path> install_shipped_bt_peer_blocklist(App& app, std::string_view source) {
  auto path = bt_peer_blocklist_cache_path(app);
  if (!path) return path;
  // With an error code, exists() reports failure as false instead of throwing, so a path that
  // cannot be examined is handled like a missing cache.
  std::error_code ec;
  // A readable cache with rules stays, so a downloaded list is never replaced here.
  if (fs::exists(*path, ec) && read_bt_peer_blocklist_cache(*path)) return path;

  auto shipped = app.shell().resource_path(kShippedBlocklistResource);
  if (!shipped) {
    return fail(
        AppError::io("Failed to resolve bundled BT peer blocklist: " + shipped.error().text()));
  }
  auto text = config::read_file_utf8(*shipped);
  if (!text) {
    return fail(AppError::io(fmt::format("Failed to read bundled BT peer blocklist {}: {}",
                                         config::path_to_string_lossy(*shipped), text.error())));
  }
  // The header names the configured source although the rules come from the shipped file. The
  // bundled label keeps the two apart: the due check looks at it before it compares sources.
  auto normalized = normalize_bt_peer_blocklist(*text, source, kSnapshotBundled);
  if (!normalized) return fail(normalized.error());
  if (auto written = write_bt_peer_blocklist_cache(*path, normalized->text); !written) {
    return fail(written.error());
  }
  log::info(kLogTarget, fmt::format("bt_blocklist: installed bundled snapshot rules={}",
                                    normalized->rule_count));
  return path;
}

Result<std::optional<std::string>> engine_bt_peer_blocklist_path(App& app) {
  auto store = config::open_store(app, config::kConfigStore);
  if (!store) return fail(AppError::store("Failed to open config.json: " + store.error()));
  // Only the two keys that matter here are looked at, so a malformed other
  // block-list setting never stops an engine start.
  const auto prefs = config::preferences_store(**store).value_or(nlohmann::json());
  // Stays in force when the preferences cannot be read, are no object, or hold an address that is
  // not a string.
  std::string source(kDefaultBtPeerBlocklistUrl);
  if (prefs.is_object()) {
    // Only a real boolean false switches the list off; a missing key or the string "false" leaves
    // it on.
    if (auto it = prefs.find("btPeerBlocklistEnabled");
        it != prefs.end() && it->is_boolean() && !it->get<bool>()) {
      // Success without a path, which the caller has to tell apart from an error.
      return std::optional<std::string>{};
    }
    if (auto it = prefs.find("btPeerBlocklistUrl"); it != prefs.end() && it->is_string()) {
      source = it->get<std::string>();
    }
  }
  auto path = install_shipped_bt_peer_blocklist(app, source);
  if (!path) return fail(path.error());
  return std::optional<std::string>(config::path_to_string_lossy(*path));
}

Result<void> remove_bt_peer_blocklist_cache(App& app) {
  auto path = bt_peer_blocklist_cache_path(app);
  if (!path) return fail(path.error());
  std::error_code ec;
  // Does not follow links, so a dangling link at this path is still found, and unlink then removes
  // the link and not its target.
  const auto status = fs::symlink_status(*path, ec);
  // A file that is already gone counts as removed, so the call can be repeated.
  if (ec || !fs::exists(status)) return {};
  if (::unlink(path->c_str()) != 0) return fail(AppError::io(config::os_error_text(errno)));
  return {};
}

}  // namespace kestrune::bt_blocklist
