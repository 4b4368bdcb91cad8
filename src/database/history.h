#pragma once
// Download history (download_history) and task birth times (task_birth).
//
// Each operation comes in two forms: on a connection the caller already holds
// (for work inside a larger unit, such as task deletion's transaction), and
// asynchronous on DatabaseState, which takes the connection for the call and
// runs on the blocking pool.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/awaitable.h"
#include "app/error.h"
#include "database/sqlite.h"

namespace kestrune::record_io {
struct RecordDesc;
}  // namespace kestrune::record_io

namespace kestrune::database {

class DatabaseState;

// One row of download_history. Times are the text the writer supplied.
// history_remove_stale deletes this many rows per turn of the database lock.
inline constexpr std::size_t kStaleRemovalChunk = 500;

struct HistoryRecord {
  std::optional<std::int64_t> id;  // absent for a record never stored
  std::string gid;
  std::string name;
  std::optional<std::string> uri;
  std::optional<std::string> dir;
  std::optional<std::int64_t> total_length;
  std::string status;
  std::optional<std::string> task_type;
  std::optional<std::string> added_at;
  std::optional<std::string> created_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> meta;  // JSON text, carried as a string

  friend bool operator==(const HistoryRecord&, const HistoryRecord&) = default;
};

// The argument of the paged query.
struct HistoryPageInput {
  std::optional<std::string> status;
  std::uint32_t page = 1;  // from 1; 0 counts as 1
  std::uint32_t page_size = 0;
  std::optional<std::string> sort_field;
  std::optional<std::string> sort_order;  // "ascend", else descending
};

struct HistoryPage {
  std::vector<HistoryRecord> records;
  std::int64_t total = 0;  // rows matching the status filter, over all pages
};

inline constexpr std::uint32_t kMaxHistoryPageSize = 100;

// --- JSON -------------------------------------------------------------------

// The twelve snake_case keys; absent values are null.
[[nodiscard]] nlohmann::json history_record_to_json(const HistoryRecord& record);
// Compact text with the keys in declaration order.
[[nodiscard]] std::string write_history_record_json(const HistoryRecord& record);
[[nodiscard]] std::string write_history_record_list_json(const std::vector<HistoryRecord>& records);
// Read by the record reader (json/reader.h). A record requires gid, name and
// status as strings; other keys may be missing or null; unknown keys are ignored.
const record_io::RecordDesc& json_record(const HistoryRecord*);
const record_io::RecordDesc& json_record(const HistoryPageInput*);
[[nodiscard]] nlohmann::json history_page_to_json(const HistoryPage& page);

// --- rows on a held connection ------------------------------------------------

// Maps the current row by column name (statements may select "*").
[[nodiscard]] Result<HistoryRecord> history_record_from_row(const Statement& stmt);
// The record of a gid; no row is an absent value (kQueryReturnedNoRows is the
// text for callers that must report it as an error).
[[nodiscard]] Result<std::optional<HistoryRecord>> history_by_gid_query(Connection& c,
                                                                        std::string_view gid);
[[nodiscard]] Result<bool> history_record_exists(Connection& c, std::string_view gid);
[[nodiscard]] Result<void> upsert_history_record(Connection& c, const HistoryRecord& record);
[[nodiscard]] Result<std::vector<HistoryRecord>> list_history_records(
    Connection& c, const std::optional<std::string>& status);
[[nodiscard]] Result<HistoryPage> query_history_page(Connection& c, const HistoryPageInput& input);
// The first row of "PRAGMA integrity_check", or "unknown" when it yields none.
[[nodiscard]] Result<std::string> check_history_integrity(Connection& c);

// --- operations on the managed state -------------------------------------------

[[nodiscard]] awaitable<Result<void>> upsert_history_record(DatabaseState& state,
                                                            HistoryRecord record);
[[nodiscard]] awaitable<Result<std::optional<HistoryRecord>>> get_history_record(
    DatabaseState& state, std::string gid);
[[nodiscard]] awaitable<Result<std::vector<HistoryRecord>>> list_history_records(
    DatabaseState& state, std::optional<std::string> status);
[[nodiscard]] awaitable<Result<HistoryPage>> get_history_page(DatabaseState& state,
                                                              HistoryPageInput input);
// Deletes all records (then compacts the file), or those of one status, with
// their task births.
[[nodiscard]] awaitable<Result<void>> clear_history_records(DatabaseState& state,
                                                            std::optional<std::string> status);
[[nodiscard]] awaitable<Result<void>> remove_history_record(DatabaseState& state, std::string gid);
// In chunks of kStaleRemovalChunk, the lock released between them (a failed
// chunk ends the removal; earlier chunks stay removed); an empty list does not
// touch the database.
[[nodiscard]] awaitable<Result<void>> remove_stale_history_records(DatabaseState& state,
                                                                   std::vector<std::string> gids);

// --- task births ----------------------------------------------------------------

[[nodiscard]] Result<std::optional<std::string>> get_task_birth(Connection& c,
                                                                std::string_view gid);
// An existing row of the gid is kept: the first recorded time wins.
[[nodiscard]] Result<void> insert_task_birth(Connection& c, std::string_view gid,
                                             std::string_view added_at);

[[nodiscard]] awaitable<Result<std::optional<std::string>>> get_task_birth(DatabaseState& state,
                                                                           std::string gid);
[[nodiscard]] awaitable<Result<void>> insert_task_birth(DatabaseState& state, std::string gid,
                                                        std::string added_at);
// Every (gid, added_at), in the order SQLite yields them.
[[nodiscard]] awaitable<Result<std::vector<std::pair<std::string, std::string>>>> load_task_births(
    DatabaseState& state);
// Deletes the births of all listed gids in one transaction.
[[nodiscard]] awaitable<Result<void>> remove_task_births(DatabaseState& state,
                                                         std::vector<std::string> gids);

}  // namespace kestrune::database
