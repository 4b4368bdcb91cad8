/*
 * Stores download history and task birth times in SQLite, reads them back, and turns history
 * records into JSON. The coroutine forms hand a callable to with_database, which gives it the
 * connection; the callable either calls the synchronous overload taking that Connection or runs
 * its SQL itself. Rows read from download_history pass through one mapping that finds columns by
 * name and checks each value, so single lookups, lists and pages share the same rules. Failures
 * travel upward as Result errors. Where several statements must agree with one another, they run
 * inside a Transaction that is committed last.
 */
#include "database/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "database/history_db.h"
#include "record_io/describe.h"
#include "record_io/reader.h"

namespace kestrune::database {

// Gid, name and status are required strings; the other keys may be missing or
// null; unknown keys are ignored.
const record_io::RecordDesc& json_record(const HistoryRecord*) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The unnamed pointer parameter is never read; its type alone selects the overload.
  static const record_io::RecordDesc desc{
      "HistoryRecord",
      {
          record_io::field<&HistoryRecord::id>("id"),
          record_io::field<&HistoryRecord::gid>("gid"),
          record_io::field<&HistoryRecord::name>("name"),
          record_io::field<&HistoryRecord::uri>("uri"),
          record_io::field<&HistoryRecord::dir>("dir"),
          record_io::field<&HistoryRecord::total_length>("total_length"),
          record_io::field<&HistoryRecord::status>("status"),
          record_io::field<&HistoryRecord::task_type>("task_type"),
          record_io::field<&HistoryRecord::added_at>("added_at"),
          record_io::field<&HistoryRecord::created_at>("created_at"),
          record_io::field<&HistoryRecord::completed_at>("completed_at"),
          record_io::field<&HistoryRecord::meta>("meta"),
      }};
  return desc;
}

// The keys here are camelCase where the name has two words (pageSize, sortField, sortOrder),
// unlike the snake_case keys of a record, so the two descriptions can't share spellings.
const record_io::RecordDesc& json_record(const HistoryPageInput*) {
  static const record_io::RecordDesc desc{
      "HistoryPageInput",
      {
          record_io::field<&HistoryPageInput::status>("status"),
          record_io::field<&HistoryPageInput::page>("page"),
          record_io::field<&HistoryPageInput::page_size>("pageSize"),
          record_io::field<&HistoryPageInput::sort_field>("sortField"),
          record_io::field<&HistoryPageInput::sort_order>("sortOrder"),
      }};
  return desc;
}

namespace {

constexpr std::string_view kHistoryLogTarget = "kestrune_lib::database::history";

// --- rows -------------------------------------------------------------------------

// Column positions of a download_history row, looked up by name once per statement.
struct HistoryColumns {
  int id, gid, name, uri, dir, total_length, status, task_type, added_at, created_at, completed_at,
      meta;

  // A name that the statement does not yield fails the whole lookup, so a SELECT mapped this way
  // must return all twelve columns; their order does not matter.
  static Result<HistoryColumns> of(const Statement& stmt) {
    HistoryColumns c{};
    // Each name is paired with the address of the member that receives its index, so adding a
    // column means a new member, a new pair and a larger array size. A list shorter than the
    // stated size would still compile and leave pairs with an empty name and a null pointer.
    const std::array<std::pair<std::string_view, int*>, 12> names{{
        {"id", &c.id},
        {"gid", &c.gid},
        {"name", &c.name},
        {"uri", &c.uri},
        {"dir", &c.dir},
        {"total_length", &c.total_length},
        {"status", &c.status},
        {"task_type", &c.task_type},
        {"added_at", &c.added_at},
        {"created_at", &c.created_at},
        {"completed_at", &c.completed_at},
        {"meta", &c.meta},
    }};
    for (auto [name, slot] : names) {
      auto index = stmt.column_index(name);
      if (!index) return fail(index.error());
      *slot = *index;
    }
    return c;
  }
};

// Builds a record from the row the statement currently stands on, using indexes already resolved
// for that same statement. It does not step, so the caller decides when to move on.
Result<HistoryRecord> map_row(const Statement& s, const HistoryColumns& c) {
  HistoryRecord r;
  // Each reader is strict about the storage type; the first mismatch ends the row.
  auto id = s.column_optional_int64(c.id);
  if (!id) return fail(id.error());
  r.id = *id;
  // These three fields are plain strings in the record, so they go through the non-optional
  // reader, while the nullable columns below use the optional one. Each pair holds a pointer into
  // r, which lets one loop body fill different members.
  for (auto [index, field] :
       {std::pair{c.gid, &r.gid}, std::pair{c.name, &r.name}, std::pair{c.status, &r.status}}) {
    auto text = s.column_text(index);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  auto total = s.column_optional_int64(c.total_length);
  if (!total) return fail(total.error());
  r.total_length = *total;
  for (auto [index, field] :
       {std::pair{c.uri, &r.uri}, std::pair{c.dir, &r.dir}, std::pair{c.task_type, &r.task_type},
        std::pair{c.added_at, &r.added_at}, std::pair{c.created_at, &r.created_at},
        std::pair{c.completed_at, &r.completed_at}, std::pair{c.meta, &r.meta}}) {
    auto text = s.column_optional_text(index);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  return r;
}

// Steps every row into records; the first failure ends it with no partial list.
Result<std::vector<HistoryRecord>> collect_history_page_rows(Statement& stmt) {
  // Names are resolved once before the first step; the loop then works with integer indexes
  // instead of searching the column names for every row.
  auto columns = HistoryColumns::of(stmt);
  if (!columns) return fail(columns.error());
  std::vector<HistoryRecord> records;
  while (true) {
    auto more = stmt.step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto record = map_row(stmt, *columns);
    if (!record) return fail(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

// Inserts a record or merges it into the row with the same gid. The plain columns are overwritten,
// even by null, while added_at keeps its first non-null value. If the stored and new status are
// both 'complete', a stored completed_at of 10:00 survives a new 10:05; with any other pairing the
// new value is taken, null included. Two non-null meta values are merged by json_patch, where a
// null member deletes its key: {"a":1,"b":2} with {"b":null,"c":3} becomes {"a":1,"c":3}.
// Malformed JSON in either one makes the statement fail at that point.
constexpr std::string_view kUpsertSql =
    "INSERT INTO download_history"
    " (gid, name, uri, dir, total_length, status, task_type, added_at, completed_at, meta)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
    " ON CONFLICT(gid) DO UPDATE SET"
    " name = excluded.name, uri = excluded.uri, dir = excluded.dir,"
    " total_length = excluded.total_length, status = excluded.status,"
    " task_type = excluded.task_type,"
    " added_at = COALESCE(download_history.added_at, excluded.added_at),"
    " completed_at = CASE"
    " WHEN download_history.status = 'complete' AND excluded.status = 'complete'"
    " THEN COALESCE(download_history.completed_at, excluded.completed_at)"
    " ELSE excluded.completed_at END,"
    " meta = CASE"
    " WHEN download_history.meta IS NULL THEN excluded.meta"
    " WHEN excluded.meta IS NULL THEN download_history.meta"
    " ELSE json_patch(download_history.meta, excluded.meta) END";

// The key of idx_dh_order: the default order and the tie-break of every sort.
constexpr std::string_view kDefaultOrder = "COALESCE(added_at, completed_at) DESC, id DESC";
// A null ?1 makes the condition true for every row, so one SQL text serves both filtered and
// unfiltered queries. The page and its count both use this text, which keeps the total in step
// with the listed rows; status must stay parameter 1 in both.
constexpr std::string_view kStatusFilter = "WHERE (?1 IS NULL OR status=?1)";

// The only columns a page may be sorted by. The caller's text is compared with
// these and never enters the statement.
constexpr std::array<std::string_view, 5> kSortableColumns{"name", "status", "task_type",
                                                           "total_length", "completed_at"};

// Builds the text after ORDER BY. Field "name" with order "ascend" gives "name ASC,
// COALESCE(added_at, completed_at) DESC, id DESC". Ending on id fixes the order of rows that are
// equal in everything else, so they do not shift between pages.
std::string order_clause(const HistoryPageInput& input) {
  std::string_view column;
  if (input.sort_field) {
    for (auto candidate : kSortableColumns) {
      // The view is taken from the constant list, not from the input, which is what keeps the
      // caller's text out of the SQL.
      if (*input.sort_field == candidate) column = candidate;
    }
  }
  // A missing or unknown sort field ends here, and sort_order is then ignored.
  if (column.empty()) return std::string(kDefaultOrder);
  // Only the exact text "ascend" sorts upward; a missing order or any other text gives DESC.
  const std::string_view direction =
      input.sort_order && *input.sort_order == "ascend" ? "ASC" : "DESC";
  return fmt::format("{} {}, {}", column, direction, kDefaultOrder);
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON

nlohmann::json history_record_to_json(const HistoryRecord& r) {
  // The explicit return type is needed because the two branches return different types, a value
  // and nullptr; both convert to a JSON value.
  auto opt = [](const auto& v) -> nlohmann::json {
    if (v) return *v;
    return nullptr;
  };
  // nlohmann::json keeps object keys sorted by name, so the sequence written here does not survive
  // into dumped text. Output that needs declaration order goes through ordered_record instead.
  return nlohmann::json{{"id", opt(r.id)},
                        {"gid", r.gid},
                        {"name", r.name},
                        {"uri", opt(r.uri)},
                        {"dir", opt(r.dir)},
                        {"total_length", opt(r.total_length)},
                        {"status", r.status},
                        {"task_type", opt(r.task_type)},
                        {"added_at", opt(r.added_at)},
                        {"created_at", opt(r.created_at)},
                        {"completed_at", opt(r.completed_at)},
                        {"meta", opt(r.meta)}};
}

namespace {
// ordered_json keeps keys in insertion order, so the sequence of the assignments below is the
// sequence in the written text; moving one changes the output.
nlohmann::ordered_json ordered_record(const HistoryRecord& r) {
  auto opt = [](const auto& v) -> nlohmann::ordered_json {
    if (v) return *v;
    return nullptr;
  };
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = opt(r.id);
  o["gid"] = r.gid;
  o["name"] = r.name;
  o["uri"] = opt(r.uri);
  o["dir"] = opt(r.dir);
  o["total_length"] = opt(r.total_length);
  o["status"] = r.status;
  o["task_type"] = opt(r.task_type);
  o["added_at"] = opt(r.added_at);
  o["created_at"] = opt(r.created_at);
  o["completed_at"] = opt(r.completed_at);
  o["meta"] = opt(r.meta);
  return o;
}
}  // namespace

std::string write_history_record_json(const HistoryRecord& record) {
  return ordered_record(record).dump();
}

std::string write_history_record_list_json(const std::vector<HistoryRecord>& records) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : records) list.push_back(ordered_record(r));
  return list.dump();
}

nlohmann::json history_page_to_json(const HistoryPage& page) {
  // As in the list writer, the explicit array keeps a page without rows as [] instead of null.
  nlohmann::json records = nlohmann::json::array();
  for (const auto& r : page.records) records.push_back(history_record_to_json(r));
  return nlohmann::json{{"records", std::move(records)}, {"total", page.total}};
}

// ---------------------------------------------------------------------------
// Rows on a held connection

Result<HistoryRecord> history_record_from_row(const Statement& stmt) {
  // The statement must already stand on a row, that is, its last step must have reported one.
  // Columns are looked up again on each call, so loops over many rows use
  // collect_history_page_rows, which does it once.
  auto columns = HistoryColumns::of(stmt);
  if (!columns) return fail(columns.error());
  return map_row(stmt, *columns);
}

Result<std::optional<HistoryRecord>> history_by_gid_query(Connection& c, std::string_view gid) {
  auto stmt = c.prepare_cached("SELECT * FROM download_history WHERE gid=?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, std::string(gid)); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // No matching row is a success holding an empty optional; only a failed prepare, bind, step or
  // mapping becomes an error.
  if (!*row) return std::optional<HistoryRecord>();
  auto record = history_record_from_row(*stmt);
  if (!record) return fail(record.error());
  return std::optional<HistoryRecord>(std::move(*record));
}

Result<bool> history_record_exists(Connection& c, std::string_view gid) {
  const SqlValue values[] = {std::string(gid)};
  // EXISTS yields exactly one row holding 0 or 1, even when the gid is unknown, so a missing
  // record is an ordinary value and not a missing row.
  auto exists = db_query_single_value(
      c, "SELECT EXISTS(SELECT 1 FROM download_history WHERE gid = ?1)", values);
  if (!exists) return fail(exists.error());
  return *exists != 0;
}

Result<void> upsert_history_record(Connection& c, const HistoryRecord& r) {
  // The positions must match ?1 to ?10 in kUpsertSql. The record's id and created_at are not among
  // them, so values set there by a caller are not written.
  const SqlValue values[] = {
      r.gid,
      r.name,
      sql_text_or_null(r.uri),
      sql_text_or_null(r.dir),
      sql_int_or_null(r.total_length),
      r.status,
      sql_text_or_null(r.task_type),
      sql_text_or_null(r.added_at),
      sql_text_or_null(r.completed_at),
      sql_text_or_null(r.meta),
  };
  auto changed = db_execute_params(c, kUpsertSql, values);
  if (!changed) return fail(changed.error());
  return {};
}

Result<std::vector<HistoryRecord>> list_history_records(Connection& c,
                                                        const std::optional<std::string>& status) {
  // There is no ORDER BY, so callers must not rely on the order of the records.
  auto stmt = status ? c.prepare_cached("SELECT * FROM download_history WHERE status = ?1")
                     : c.prepare_cached("SELECT * FROM download_history");
  if (!stmt) return fail(stmt.error());
  // Only the filtered text has a parameter; binding index 1 on the other would be out of range.
  if (status) {
    if (auto bound = stmt->bind(1, *status); !bound) return fail(bound.error());
  }
  return collect_history_page_rows(*stmt);
}

Result<HistoryPage> query_history_page(Connection& c, const HistoryPageInput& input) {
  // Brings the page size into 1 to kMaxHistoryPageSize: 0 becomes 1, 25 stays 25, and 250 becomes
  // 100. A default-constructed input has page_size 0 and therefore asks for a single row.
  const std::int64_t limit = input.page_size == 0 ? 1
                             : input.page_size > kMaxHistoryPageSize
                                 ? kMaxHistoryPageSize
                                 : static_cast<std::int64_t>(input.page_size);
  const std::int64_t page = input.page == 0 ? 1 : static_cast<std::int64_t>(input.page);
  // Page 3 with a limit of 25 skips 50 rows. The product is computed in 64 bits, so even the
  // largest 32-bit page number times 100 does not overflow.
  const std::int64_t offset = limit * (page - 1);

  // The rows and the count come from two statements; one transaction around both lets them see the
  // same state of the table, so the total fits the page.
  auto tx = Transaction::begin(c);
  if (!tx) return fail(tx.error());

  HistoryPage result;
  {
    // Only the order clause varies, giving at most eleven different texts (five columns in two
    // directions, plus the default), so caching them stays bounded. The surrounding block ends the
    // statement's lifetime before the commit below.
    const std::string sql =
        fmt::format("SELECT * FROM download_history {} ORDER BY {} LIMIT ?2 OFFSET ?3",
                    kStatusFilter, order_clause(input));
    auto stmt = c.prepare_cached(sql);
    if (!stmt) return fail(stmt.error());
    // The array order follows ?1, ?2 and ?3. An offset past the last row is no error: the page is
    // simply empty and the total is still filled in.
    const SqlValue values[] = {sql_text_or_null(input.status), limit, offset};
    if (auto bound = stmt->bind_all(values); !bound) return fail(bound.error());
    auto rows = collect_history_page_rows(*stmt);
    if (!rows) return fail(rows.error());
    result.records = std::move(*rows);
  }
  // The count has no limit or offset parameters, so it gets an array of its own with the status
  // alone.
  const SqlValue filter[] = {sql_text_or_null(input.status)};
  auto total = db_query_single_value(
      c, fmt::format("SELECT COUNT(*) FROM download_history {}", kStatusFilter), filter);
  if (!total) return fail(total.error());
  result.total = *total;
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return result;
}

Result<std::string> check_history_integrity(Connection& c) {
  auto stmt = c.prepare("PRAGMA integrity_check");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // Only the first row is read. SQLite answers with the single row "ok" when it finds no problem
  // and otherwise may return several rows, of which the later ones are not reported here.
  if (!*row) return std::string("unknown");
  return stmt->column_text(0);
}

// ---------------------------------------------------------------------------
// Operations on the managed state

awaitable<Result<void>> upsert_history_record(DatabaseState& state, HistoryRecord record) {
  // The record is a by-value parameter, so it lives in the coroutine frame. Capturing it by
  // reference works because the frame stays suspended, not destroyed, until the awaited call
  // finishes; the other coroutines here depend on the same rule. The Connection argument selects
  // the synchronous overload, so this does not recurse.
  co_return co_await with_database(
      state, [&record](Connection& c) { return upsert_history_record(c, record); });
}

awaitable<Result<std::optional<HistoryRecord>>> get_history_record(DatabaseState& state,
                                                                   std::string gid) {
  co_return co_await with_database(state,
                                   [&gid](Connection& c) { return history_by_gid_query(c, gid); });
}

awaitable<Result<std::vector<HistoryRecord>>> list_history_records(
    DatabaseState& state, std::optional<std::string> status) {
  co_return co_await with_database(
      state, [&status](Connection& c) { return list_history_records(c, status); });
}

awaitable<Result<HistoryPage>> get_history_page(DatabaseState& state, HistoryPageInput input) {
  co_return co_await with_database(
      state, [&input](Connection& c) { return query_history_page(c, input); });
}

awaitable<Result<void>> clear_history_records(DatabaseState& state,
                                              std::optional<std::string> status) {
  // The transaction sits in a block of its own so that it has ended before the compaction: SQLite
  // refuses VACUUM while a transaction is open.
  co_return co_await with_database(state, [&status](Connection& c) -> Result<void> {
    {
      auto tx = Transaction::begin(c);
      if (!tx) return fail(tx.error());
      if (status) {
        // The births must go first, because their subquery finds the gids through the history rows
        // that the second statement deletes. In the reverse order it would match nothing and the
        // births would remain.
        for (std::string_view sql : {"DELETE FROM task_birth WHERE gid IN"
                                     " (SELECT gid FROM download_history WHERE status = ?1)",
                                     "DELETE FROM download_history WHERE status = ?1"}) {
          auto deleted = db_execute_text_param(c, sql, *status);
          if (!deleted) return fail(deleted.error());
        }
      } else {
        // The same order applies without a filter. Births whose gid has no history row are not
        // matched, so task_birth need not be empty afterwards.
        for (std::string_view sql :
             {"DELETE FROM task_birth WHERE gid IN (SELECT gid FROM download_history)",
              "DELETE FROM download_history"}) {
          auto deleted = db_execute_no_params(c, sql);
          if (!deleted) return fail(deleted.error());
        }
      }
      if (auto committed = tx->commit(); !committed) return committed;
    }
    // Clearing a single status skips the compaction.
    if (!status) {
      // Giving the space back is a courtesy: the rows are gone and committed,
      // so a failed compaction must not report the clear as failed.
      if (auto vacuumed = c.execute_batch("VACUUM"); !vacuumed) {
        log::warn(kHistoryLogTarget,
                  fmt::format("history:vacuum-failed error={}", vacuumed.error().to_string()));
      }
    }
    return {};
  });
}

awaitable<Result<void>> remove_history_record(DatabaseState& state, std::string gid) {
  co_return co_await with_database(state, [&gid](Connection& c) -> Result<void> {
    // A gid without a row deletes nothing and still counts as success. The task birth of the gid
    // is left in place; remove_task_births deletes those.
    auto deleted = db_execute_text_param(c, "DELETE FROM download_history WHERE gid = ?1", gid);
    if (!deleted) return fail(deleted.error());
    return {};
  });
}

awaitable<Result<void>> remove_stale_history_records(DatabaseState& state,
                                                     std::vector<std::string> gids) {
  // In chunks, each under the lock on its own: a long list never keeps the
  // task lists and other readers waiting for the whole of it.
  for (std::size_t begin = 0; begin < gids.size(); begin += kStaleRemovalChunk) {
    // The minimum cuts the last chunk to what is left: with 1200 gids the chunks cover 0 to 500,
    // 500 to 1000 and 1000 to 1200, the end being exclusive.
    const std::size_t end = std::min(gids.size(), begin + kStaleRemovalChunk);
    std::string placeholders;
    // Numbering starts again at ?1 in every chunk, because SQLite counts parameters per statement
    // and bind_all receives only this chunk's values. Three gids give "?1, ?2, ?3".
    for (std::size_t i = 1; i <= end - begin; ++i) {
      if (i > 1) placeholders += ", ";
      placeholders += fmt::format("?{}", i);
    }
    const std::string sql =
        fmt::format("DELETE FROM download_history WHERE gid IN ({})", placeholders);
    std::vector<SqlValue> values(gids.begin() + static_cast<std::ptrdiff_t>(begin),
                                 gids.begin() + static_cast<std::ptrdiff_t>(end));
    // The captured sql and values belong to this pass of the loop and outlive the co_await below,
    // so the references hold while the chunk runs.
    auto chunk = [&sql, &values](Connection& c) -> Result<void> {
      // Its length varies with the list, so it stays out of the statement cache.
      auto stmt = c.prepare(sql);
      if (!stmt) return fail(stmt.error());
      if (auto bound = stmt->bind_all(values); !bound) return fail(bound.error());
      auto deleted = stmt->execute();
      if (!deleted) return fail(deleted.error());
      return {};
    };
    // Waiting here runs the chunks strictly one after another. No transaction spans them, which is
    // why a failure leaves the earlier deletions in place.
    auto done = co_await with_database(state, chunk);
    if (!done) co_return done;
  }
  co_return Result<void>{};
}

// ---------------------------------------------------------------------------
// Task births

Result<std::optional<std::string>> get_task_birth(Connection& c, std::string_view gid) {
  return db_query_optional_text(c, "SELECT added_at FROM task_birth WHERE gid = ?1", gid);
}

Result<void> insert_task_birth(Connection& c, std::string_view gid, std::string_view added_at) {
  const SqlValue values[] = {std::string(gid), std::string(added_at)};
  // OR IGNORE turns a second insert for the same gid into a success that writes nothing, so the
  // caller can't tell from the result whether its time was stored.
  auto inserted = db_execute_params(
      c, "INSERT OR IGNORE INTO task_birth (gid, added_at) VALUES (?1, ?2)", values);
  if (!inserted) return fail(inserted.error());
  return {};
}

awaitable<Result<std::optional<std::string>>> get_task_birth(DatabaseState& state,
                                                             std::string gid) {
  co_return co_await with_database(state, [&gid](Connection& c) { return get_task_birth(c, gid); });
}

awaitable<Result<void>> insert_task_birth(DatabaseState& state, std::string gid,
                                          std::string added_at) {
  co_return co_await with_database(
      state, [&](Connection& c) { return insert_task_birth(c, gid, added_at); });
}

awaitable<Result<std::vector<std::pair<std::string, std::string>>>> load_task_births(
    DatabaseState& state) {
  using Births = std::vector<std::pair<std::string, std::string>>;
  // The whole table is read into memory within one with_database call. A failure at any row drops
  // the births gathered so far and returns only the error.
  co_return co_await with_database(state, [](Connection& c) -> Result<Births> {
    auto stmt = c.prepare_cached("SELECT gid, added_at FROM task_birth");
    if (!stmt) return fail(stmt.error());
    Births births;
    while (true) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      auto gid = stmt->column_text(0);
      if (!gid) return fail(gid.error());
      auto added = stmt->column_text(1);
      if (!added) return fail(added.error());
      births.emplace_back(std::move(*gid), std::move(*added));
    }
    return births;
  });
}

awaitable<Result<void>> remove_task_births(DatabaseState& state, std::vector<std::string> gids) {
  co_return co_await with_database(state, [&gids](Connection& c) -> Result<void> {
    // One transaction makes the removal all or nothing: a failure on a later gid returns before
    // the commit. An empty list still begins and commits a transaction, unlike the removal of
    // stale records.
    auto tx = Transaction::begin(c);
    if (!tx) return fail(tx.error());
    {
      // One prepared statement serves every gid, and the enclosing block ends its lifetime before
      // the commit.
      auto stmt = c.prepare_cached("DELETE FROM task_birth WHERE gid=?1");
      if (!stmt) return fail(stmt.error());
      for (const auto& gid : gids) {
        if (auto bound = stmt->bind(1, gid); !bound) return fail(bound.error());
        auto deleted = stmt->execute();
        if (!deleted) return fail(deleted.error());
        // SQLite rejects new bindings on a statement that has been stepped and not reset, so this
        // must come before the next gid is bound.
        stmt->reset();
      }
    }
    return tx->commit();
  });
}

}  // namespace kestrune::database
