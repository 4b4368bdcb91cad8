// The media operations journal on real SQLite files in a temp directory:
// settings, upserts and deletes, damaged and foreign rows beside good ones,
// an obstacle in place of the file, a locked file, and a writer killed with
// SIGKILL in the middle of its stream.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "database/sqlite.h"
#include "services/media/journal.h"
#include "support/captured_log.h"
#include "support/eventually.h"
#include "support/fixtures.h"
#include "support/spawned_process.h"

namespace kestrune::media::journal_integration_test {
namespace {

namespace fs = std::filesystem;
using database::Connection;
using database::SqlValue;

// Pads n with zeros to the twelve decimal digits of the last UUID group, so id_of(10) ends in
// 000000000010. The digits stay decimal, which lets the killed-writer test read n back from an id,
// and the text order of the ids follows n.
Uuid id_of(int n) {
  return *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n));
}

Operation operation(int n, std::int64_t retain_until = 1'700'086'400'000) {
  // The creation time is fixed, and the default `retain_until` is 86,400,000 ms later, which is 24
  // hours.
  Operation op = new_operation(id_of(n), "fp" + std::to_string(n), 1'700'000'000'000, Format::Mp4);
  // new_operation makes a fresh gid on each call. Overwriting it with n as 16 hex digits, such as
  // 000000000000000a for 10, makes two calls with the same arguments equal, and the tests compare
  // whole operations on that basis.
  op.gid = fmt::format("{:016x}", n);
  op.retain_until = retain_until;
  return op;
}

// A second connection to the file, as another program (or a damaged disk) would make.
Connection raw(const fs::path& path) {
  auto c = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Throws because the function returns a Connection by value and has no other way to report
  // failure; GoogleTest turns the exception into a failed test.
  if (!c) throw std::runtime_error(c.error().to_string());
  return std::move(*c);
}

// Gives each test a journal path and helpers that run the journal's calls to their end and expect
// success. Tests that want a failure call journal_open, journal_upsert or journal_delete
// themselves.
class JournalTest : public testing::AppTest {
 protected:
  fs::path path_ = tmp_.path() / "media-operations.db";

  std::shared_ptr<MediaJournal> open() {
    auto journal = run(journal_open(*runtime_, path_));
    // ASSERT macros can't be used in a function that returns a value, so this records the failure
    // and returns null. Callers therefore check the pointer before using it.
    EXPECT_TRUE(journal.has_value());
    return journal ? *journal : nullptr;
  }
  std::vector<Operation> load(const std::shared_ptr<MediaJournal>& journal) {
    auto loaded = run(journal_load(*runtime_, journal));
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : std::vector<Operation>{};
  }
  void upsert(const std::shared_ptr<MediaJournal>& journal, Operation op) {
    auto written = run(journal_upsert(*runtime_, journal, std::move(op)));
    EXPECT_TRUE(written.has_value());
  }
};

TEST_F(JournalTest, OpensAPrivateWalFileThatSyncsEveryWrite) {
  // Shows that the file seen below was created by the open call, with the mode that call gave it.
  ASSERT_FALSE(fs::exists(path_));
  auto journal = open();
  ASSERT_TRUE(journal);
  EXPECT_TRUE(fs::exists(path_));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // `synchronous` belongs to a connection and isn't stored in the file, so it has to be asked
  // through the journal itself and not through raw().
  auto settings = journal->settings_blocking();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->journal_mode, "wal");
  EXPECT_EQ(settings->synchronous, 2);  // FULL
  EXPECT_TRUE(load(journal).empty());

  upsert(journal, operation(1));
  // Drops the test's reference before the file is opened a second time.
  journal.reset();
  // Opening again keeps the rows and the WAL mode of the file.
  auto again = open();
  ASSERT_TRUE(again);
  const auto rows = load(again);
  ASSERT_EQ(rows.size(), 1u);
  // Compares every field after a round trip through the file, which works because operation(1) has
  // a fixed gid.
  EXPECT_EQ(rows[0], operation(1));
  // WAL mode is recorded in the database file, so a separate connection that sets nothing sees it
  // too.
  Connection c = raw(path_);
  auto mode = c.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value());
  EXPECT_EQ(mode->column_text(0).value(), "wal");
}

TEST_F(JournalTest, UpsertsReplaceTheRowAndItsRetentionDeletesAreQuiet) {
  auto journal = open();
  ASSERT_TRUE(journal);
  upsert(journal, operation(1, 2000));
  // The second write has an earlier `retain_until` than the first, 1000 against 2000. The last
  // write wins, with no choice of the larger value.
  Operation second = operation(1, 1000);  // earlier: replaced all the same
  second.state = OperationState::Cancelled;
  upsert(journal, second);
  upsert(journal, operation(2, -5));  // long expired: still loaded

  Connection c = raw(path_);
  // Reads the table directly, so the `retain_until` column is checked on its own and not just the
  // JSON record beside it.
  auto stmt = c.prepare("SELECT id, retain_until, record FROM operations ORDER BY id");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_text(0).value(), id_of(1).to_string());
  EXPECT_EQ(stmt->column_int64(1).value(), 1000);
  EXPECT_EQ(stmt->column_text(2).value(), write_operation(second));
  ASSERT_TRUE(stmt->step().value());
  // Three upserts with two ids leave exactly two rows: the repeated id replaced its row and did
  // not add one.
  EXPECT_FALSE(stmt->step().value());

  EXPECT_EQ(load(journal).size(), 2u);
  EXPECT_TRUE(run(journal_delete(*runtime_, journal, id_of(1))).has_value());
  // Id 99 was never written; deleting an absent row counts as success, so a delete may be
  // repeated.
  EXPECT_TRUE(run(journal_delete(*runtime_, journal, id_of(99))).has_value());
  const auto left = load(journal);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, id_of(2));
}

TEST_F(JournalTest, DamagedAndForeignRowsAreQuarantinedAndTheRestLoads) {
  {
    // Opening the journal first creates the tables that the raw INSERTs below need. The scope ends
    // the test's use of it before the foreign rows go in.
    auto journal = open();
    ASSERT_TRUE(journal);
    upsert(journal, operation(1));
    upsert(journal, operation(2));
  }
  const std::string good = write_operation(operation(3));
  std::string extra_key = write_operation(operation(4));
  // Inserts just before the closing brace, so the record stays valid JSON with one unknown member.
  // Such a row must load, not be quarantined.
  extra_key.insert(extra_key.size() - 1, R"(,"added_later":[1,2])");
  std::string no_gid = write_operation(operation(5));
  // Cuts the whole member out: 7 characters for "gid":" with its quotes, 16 hex digits, then the
  // closing quote and the comma, 25 in all. A gid of another length, or gid as the last member,
  // would break the JSON instead of just removing the field.
  no_gid.replace(no_gid.find(R"("gid":")"), 25, "");
  struct Bad {
    SqlValue id;
    SqlValue record;
    std::string reason_start;
  };
  // The order matters: rows are inserted in this order, and the quarantine is later compared with
  // it position by position. The last entry holds a valid record whose id, 99, differs from the id
  // column, 14.
  const std::vector<Bad> bad{
      {id_of(10).to_string(), std::string(), "record is not an operation"},
      {id_of(11).to_string(), std::string("not json"), "record is not an operation"},
      {id_of(12).to_string(), write_operation(operation(12)) + "x", "record is not an operation"},
      {id_of(5).to_string(), no_gid, "record is not an operation: missing field `gid`"},
      // The column's TEXT affinity stores a number as its text.
      {id_of(13).to_string(), std::int64_t{42}, "record is not an operation"},
      {id_of(14).to_string(), write_operation(operation(99)), "record belongs to another id"},
  };
  {
    Connection c = raw(path_);
    for (const Bad& row : bad) {
      const SqlValue values[] = {row.id, std::int64_t{0}, row.record};
      auto stmt =
          c.prepare("INSERT INTO operations (id, retain_until, record) VALUES (?1, ?2, ?3)");
      // Each step runs only if the one before it worked, so a failed prepare is never
      // dereferenced.
      ASSERT_TRUE(stmt && stmt->bind_all(values) && stmt->execute());
    }
    // BLOBs, as a foreign program might store a record or an id.
    auto blob = c.execute_batch(
        fmt::format("INSERT INTO operations (id, retain_until, record) VALUES ('{}', 0, x'7b7d');"
                    "INSERT INTO operations (id, retain_until, record) VALUES (x'07', 0, '{}');",
                    id_of(16).to_string(), write_operation(operation(15))));
    ASSERT_TRUE(blob.has_value());
    // The good rows go in after the bad ones, so a load that stopped at the first damaged row
    // would miss ids 3 and 4.
    const SqlValue values[] = {id_of(3).to_string(), std::int64_t{0}, good};
    auto g = c.prepare("INSERT INTO operations (id, retain_until, record) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(g && g->bind_all(values) && g->execute());
    const SqlValue extra[] = {id_of(4).to_string(), std::int64_t{0}, extra_key};
    auto e = c.prepare("INSERT INTO operations (id, retain_until, record) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(e && e->bind_all(extra) && e->execute());
  }

  // Starts capturing before the open, so quarantine lines are seen whether they are written by the
  // open or by the load.
  testing::CapturedLog logs;
  auto journal = open();
  ASSERT_TRUE(journal);
  std::set<Uuid> loaded;
  for (const Operation& op : load(journal)) loaded.insert(op.id);
  // Ids 1 and 2 come from the journal itself, 3 and 4 from raw inserts; id 4 shows that the extra
  // member did no harm.
  EXPECT_EQ(loaded, (std::set<Uuid>{id_of(1), id_of(2), id_of(3), id_of(4)}));

  const auto lines = logs.with_message("media: journal row quarantined");
  // Six rows from the table plus the two BLOB rows make eight lines, one per row.
  EXPECT_EQ(lines.size(), bad.size() + 2);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, log::Level::Warn);
    EXPECT_EQ(line.target, kJournalLogTarget);
  }
  // The row whose id is a BLOB has no id text to print, so the log names it by its rowid.
  EXPECT_TRUE(logs.contains_prefix("media: journal row quarantined id=rowid:"));
  EXPECT_TRUE(logs.contains_prefix(fmt::format(
      "media: journal row quarantined id={} reason=record is not text", id_of(16).to_string())));

  // Nothing is lost: the rows sit in the quarantine exactly as they were stored.
  Connection c = raw(path_);
  auto count = c.prepare("SELECT COUNT(*) FROM operations");
  ASSERT_TRUE(count && count->step().value());
  // The four good rows stay in `operations`; the bad ones have been moved out, not copied.
  EXPECT_EQ(count->column_int64(0).value(), 4);
  auto kept = c.prepare("SELECT id, reason, typeof(record) FROM quarantine ORDER BY rowid");
  ASSERT_TRUE(kept);
  std::size_t n = 0;
  bool saw_blob = false;
  while (kept->step().value()) {
    ++n;
    if (kept->column_text(2).value() == "blob") saw_blob = true;
    // The first six quarantined rows match `bad` by position, as n counts from 1. The two BLOB
    // rows come after them and are covered by the count and the type check.
    if (n <= bad.size()) {
      EXPECT_TRUE(kept->column_text(1).value().starts_with(bad[n - 1].reason_start))
          << kept->column_text(1).value();
    }
  }
  EXPECT_EQ(n, bad.size() + 2);
  EXPECT_TRUE(saw_blob);

  // A second load finds nothing more to move.
  logs.clear();
  // The bad rows have left the table, so they are reported once and not again on every load.
  EXPECT_EQ(load(journal).size(), 4u);
  EXPECT_FALSE(logs.contains_prefix("media: journal row quarantined"));
}

TEST_F(JournalTest, ADirectoryInPlaceOfTheFileIsUnavailableAndLogged) {
  // SQLite can't open a directory as a database, which gives an open failure that doesn't depend
  // on the user's permissions.
  fs::create_directories(path_);
  testing::CapturedLog logs;
  auto journal = run(journal_open(*runtime_, path_));
  ASSERT_FALSE(journal.has_value());
  EXPECT_EQ(journal.error(), MediaErrorCode::Unavailable);
  EXPECT_TRUE(logs.contains(log::Level::Warn, kJournalLogTarget,
                            "media: journal open failed path=" + path_.string() + " error="));
  // Removing the empty directory clears the obstacle, and the same path then opens: the failure
  // isn't remembered.
  fs::remove(path_);
  EXPECT_TRUE(run(journal_open(*runtime_, path_)).has_value());
}

TEST_F(JournalTest, AFailedWriteKeepsTheRowAndLogsSqlitesText) {
  auto journal = open();
  ASSERT_TRUE(journal);
  upsert(journal, operation(1, 1000));
  // BEGIN IMMEDIATE takes SQLite's single write lock and the transaction stays open. The UPDATE
  // writes the same values back, so whatever changes in the row later can't come from this
  // connection.
  Connection other = raw(path_);
  ASSERT_TRUE(
      other.execute_batch("BEGIN IMMEDIATE; UPDATE operations SET retain_until = retain_until;"));

  testing::CapturedLog logs;
  // WAL lets readers go on beside a writer but not a second writer, so this upsert fails as
  // locked. The caller gets the general Unavailable code, and SQLite's own text goes to the log.
  auto written = run(journal_upsert(*runtime_, journal, operation(1, 5000)));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), MediaErrorCode::Unavailable);
  EXPECT_TRUE(
      logs.contains(log::Level::Warn, kJournalLogTarget,
                    fmt::format("media: journal upsert failed id={} error=database is locked",
                                id_of(1).to_string())));
  auto removed = run(journal_delete(*runtime_, journal, id_of(1)));
  EXPECT_FALSE(removed.has_value());
  EXPECT_TRUE(logs.contains_prefix("media: journal delete failed id="));

  // Ends the transaction and releases the lock, so the journal can write again below.
  ASSERT_TRUE(other.execute_batch("ROLLBACK;"));
  const auto rows = load(journal);
  ASSERT_EQ(rows.size(), 1u);
  // Still the value from before the lock: the failed upsert and the failed delete left the row as
  // it was.
  EXPECT_EQ(rows[0].retain_until, 1000);
  // The journal is still usable once the other writer is gone.
  upsert(journal, operation(1, 5000));
  EXPECT_EQ(load(journal)[0].retain_until, 5000);
}

// Reads the writer's reported operation numbers until `want` are written or
// the time is up; the highest number seen, or -1.
long reported(testing::SpawnedProcess& writer, long want, std::chrono::seconds limit) {
  long last = -1;
  // Keeps an unfinished line between polls. If one read ends in "11" and the next brings "9" and a
  // newline, the number is 119 and not 9.
  std::string pending;
  testing::eventually(
      [&] {
        pending += writer.stdout_text();
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          last = std::stol(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
        // Numbers start at 0, so a last number of 119 means 120 operations. The caller judges by
        // `last`, so the result of `eventually` isn't used.
        return last + 1 >= want;
      },
      limit);
  return last;
}

TEST_F(JournalTest, AWriterKilledMidStreamLeavesEveryReportedOperation) {
  long last = -1;
  {
    testing::SpawnedProcess writer((testing::test_bin_dir() / "media-journal-writer").string(),
                                   {path_.string()});
    last = reported(writer, 120, std::chrono::seconds(60));
    // At least one report is needed to go on. If the time runs out before 120, the checks below
    // still hold for whatever was reported.
    ASSERT_GE(last, 0) << writer.stderr_text();
    writer.signal(SIGKILL);  // mid-stream: it is still writing
    // A process ended by a signal is reported as 128 plus the signal number, so 137 for SIGKILL,
    // which is 9.
    EXPECT_EQ(writer.wait(std::chrono::seconds(10)), 128 + SIGKILL);
  }
  // The stdout pipe may hold numbers read after the kill was decided: the
  // count below is checked against what was read before it.
  auto journal = open();
  ASSERT_TRUE(journal);
  const auto rows = load(journal);
  // At least, not exactly: the writer may have stored operations whose numbers were never read.
  // With a last number of 119 there must be 120 rows or more.
  ASSERT_GE(static_cast<long>(rows.size()), last + 1);
  Connection c = raw(path_);
  // Asks SQLite to check the file's structure, which the row checks alone would not cover.
  auto check = c.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && check->step().value());
  EXPECT_EQ(check->column_text(0).value(), "ok");
  std::set<Uuid> ids;
  for (const Operation& op : rows) {
    ids.insert(op.id);
    // Every loaded record must be whole, including the rows beyond the last reported number.
    EXPECT_EQ(op.capture_ids.size(), 120u);
    // The last UUID group starts at character 24, after 8+4+4+4 digits and four hyphens. Its
    // decimal number must agree with the gid, which ties each record's parts together.
    const long n = std::stol(op.id.to_string().substr(24));
    EXPECT_EQ(op.gid, fmt::format("{:016x}", n));
  }
  // The promise under test: once a number has been reported, its row survives the kill.
  for (long n = 0; n <= last; ++n) EXPECT_TRUE(ids.contains(id_of(static_cast<int>(n))));
}

}  // namespace
}  // namespace kestrune::media::journal_integration_test
