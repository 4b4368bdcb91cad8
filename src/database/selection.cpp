/*
 * Stores the magnet selection policy and deferred flag of each gid in bt_selection, and converts
 * policies to and from the JSON text kept there. The functions that take a Connection do the
 * blocking work; their overloads that take a DatabaseState run them through with_database, under
 * the state's mutex and on the blocking pool. Loading also deletes rows whose policy cannot be
 * decoded.
 */
#include "database/selection.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/log.h"
#include "database/history_db.h"
#include "record_io/describe.h"

namespace kestrune::database {

namespace {

constexpr std::string_view kSelectionLogTarget = "kestrune_lib::database::selection";

// These names are stored in bt_selection. Renaming one makes existing rows undecodable, and
// load_bt_selections then deletes them. unknown_variant repeats the list by hand and must change
// with it.
constexpr std::array<std::pair<std::string_view, MagnetSelectionPolicy>, 3> kPolicies{{
    {"prompt", MagnetSelectionPolicy::Prompt},
    {"manual", MagnetSelectionPolicy::Manual},
    {"download-all", MagnetSelectionPolicy::DownloadAll},
}};

std::string unknown_variant(std::string_view name) {
  return fmt::format("unknown variant `{}`, expected one of `prompt`, `manual`, `download-all`",
                     name);
}

struct RawSelection {
  std::string gid;
  std::string policy;
  bool deferred = false;
};

}  // namespace

std::string_view magnet_selection_policy_name(MagnetSelectionPolicy policy) {
  for (auto [name, value] : kPolicies) {
    if (value == policy) return name;
  }
  // Reached only by a value missing from kPolicies, so a new policy without an entry there would
  // be stored as prompt.
  return "prompt";
}

std::optional<MagnetSelectionPolicy> parse_magnet_selection_policy(std::string_view name) {
  for (auto [candidate, value] : kPolicies) {
    if (candidate == name) return value;
  }
  return std::nullopt;
}

// The result is JSON text, so the quotes are part of it: Manual is stored as "manual", 8
// characters long.
std::string encode_magnet_selection_policy(MagnetSelectionPolicy policy) {
  return nlohmann::json(std::string(magnet_selection_policy_name(policy))).dump();
}

std::expected<MagnetSelectionPolicy, std::string> decode_magnet_selection_policy(
    std::string_view text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::string name;
  // Two forms are accepted: a string such as "manual", and an object with one key whose value is
  // null, such as {"manual":null}, where the key is the name. {"manual":1} gives a type error.
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return std::unexpected(record_io::invalid_type(value, "enum MagnetSelectionPolicy"));
  }
  auto policy = parse_magnet_selection_policy(name);
  if (!policy) return std::unexpected(unknown_variant(name));
  return *policy;
}

// ---------------------------------------------------------------------------

Result<BtSelectionMap> load_bt_selections(Connection& c) {
  // Rows are collected first so that the SELECT is done before the second loop deletes from the
  // same table. A read error fails the whole load, while an undecodable policy costs just its own
  // row.
  std::vector<RawSelection> raw;
  {
    auto stmt = c.prepare_cached("SELECT gid, policy, deferred FROM bt_selection");
    if (!stmt) return fail(stmt.error());
    while (true) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      RawSelection row;
      auto gid = stmt->column_text(0);
      if (!gid) return fail(gid.error());
      auto policy = stmt->column_text(1);
      if (!policy) return fail(policy.error());
      auto deferred = stmt->column_int64(2);
      if (!deferred) return fail(deferred.error());
      raw.push_back({std::move(*gid), std::move(*policy), *deferred != 0});
    }
  }
  BtSelectionMap map;
  for (auto& row : raw) {
    auto policy = decode_magnet_selection_policy(row.policy);
    if (!policy) {
      // Left in place, this row would fail every task list from now on.
      log::warn(kSelectionLogTarget, fmt::format("bt_selection:undecodable-row gid={} error={}",
                                                 row.gid, policy.error()));
      // A failed delete is just logged; the row is left out of the map either way, and the next
      // load meets it again.
      if (auto deleted = delete_bt_selection(c, row.gid); !deleted) {
        log::warn(kSelectionLogTarget, fmt::format("bt_selection:delete-failed gid={} error={}",
                                                   row.gid, deleted.error().to_string()));
      }
      continue;
    }
    map.insert_or_assign(std::move(row.gid), BtSelectionRecord{*policy, row.deferred});
  }
  return map;
}

Result<void> insert_bt_selection(Connection& c, std::string_view gid,
                                 MagnetSelectionPolicy policy) {
  const SqlValue values[] = {std::string(gid), encode_magnet_selection_policy(policy)};
  // For a gid already present nothing changes: its policy and deferred flag stay, and the call
  // still succeeds. A new row starts with deferred 0 from the table default.
  auto inserted = db_execute_params(
      c, "INSERT OR IGNORE INTO bt_selection(gid, policy) VALUES (?1, ?2)", values);
  if (!inserted) return fail(inserted.error());
  return {};
}

Result<void> set_bt_selection_deferred(Connection& c, std::string_view gid, bool deferred) {
  const SqlValue values[] = {std::string(gid), std::int64_t{deferred ? 1 : 0}};
  // A gid without a row is still a success, as the number of changed rows is not checked.
  auto updated = db_execute_params(c, "UPDATE bt_selection SET deferred=?2 WHERE gid=?1", values);
  if (!updated) return fail(updated.error());
  return {};
}

Result<void> delete_bt_selection(Connection& c, std::string_view gid) {
  auto deleted = db_execute_text_param(c, "DELETE FROM bt_selection WHERE gid=?1", gid);
  if (!deleted) return fail(deleted.error());
  return {};
}

awaitable<Result<BtSelectionMap>> load_bt_selections(DatabaseState& state) {
  co_return co_await with_database(state, [](Connection& c) { return load_bt_selections(c); });
}

awaitable<Result<void>> insert_bt_selection(DatabaseState& state, std::string gid,
                                            MagnetSelectionPolicy policy) {
  // gid is taken by value, so it lives in the coroutine frame until the awaited task ends and the
  // lambda can refer to it. The Connection argument selects the blocking overload.
  co_return co_await with_database(
      state, [&gid, policy](Connection& c) { return insert_bt_selection(c, gid, policy); });
}

awaitable<Result<void>> set_bt_selection_deferred(DatabaseState& state, std::string gid,
                                                  bool deferred) {
  co_return co_await with_database(state, [&gid, deferred](Connection& c) {
    return set_bt_selection_deferred(c, gid, deferred);
  });
}

awaitable<Result<void>> delete_bt_selection(DatabaseState& state, std::string gid) {
  co_return co_await with_database(state,
                                   [&gid](Connection& c) { return delete_bt_selection(c, gid); });
}

}  // namespace kestrune::database
