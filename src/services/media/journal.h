#pragma once
// The media operations journal, media-operations.db: every probe's operation
// record, written before the in-memory copy changes, so probes, submissions
// and cancellations outlive a restart. Also the two builders of operation
// records: a new probe's record and the view the HTTP API shows of one.
//
//   auto journal = co_await media::journal_open(runtime, dir / media::kJournalFileName);
//   co_await media::journal_upsert(runtime, *journal, operation);   // on disk when it returns
//   auto operations = co_await media::journal_load(runtime, *journal);
//
// One connection behind one lock; every operation runs on the blocking pool.
// Every write is its own transaction, synced (WAL, synchronous FULL). Every
// failure is the code unavailable, and the journal logs it with SQLite's text.
//
// A row whose record does not read as an operation (damaged, or written by
// another program) must not keep media capture down: the load moves it into
// the table `quarantine` with the reason, logs its id, and goes on with the
// rest. Nothing is deleted.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/awaitable.h"
#include "database/sqlite.h"
#include "services/media/errors.h"
#include "services/media/operation.h"

namespace kestrune::media {

inline constexpr std::string_view kJournalFileName = "media-operations.db";
inline constexpr std::string_view kJournalLogTarget = "kestrune_lib::services::media::journal";
// A probe may wait this long for its selection; the record stays a day.
inline constexpr std::int64_t kOperationExpiryMs = 300'000;
inline constexpr std::int64_t kOperationRetentionMs = 86'400'000;

class MediaJournal {
 public:
  // Opens (creating, mode 0600) the file and runs the schema batch. Blocking.
  [[nodiscard]] static MediaResult<std::shared_ptr<MediaJournal>> open_blocking(
      const std::filesystem::path& path);

  MediaJournal(const MediaJournal&) = delete;
  MediaJournal& operator=(const MediaJournal&) = delete;

  // The blocking bodies of the journal operations, for the pool (and for tools
  // that write a journal without a run time).
  [[nodiscard]] MediaResult<std::vector<Operation>> load_blocking();
  [[nodiscard]] MediaResult<void> upsert_blocking(const Operation& operation);
  [[nodiscard]] MediaResult<void> delete_blocking(const Uuid& id);

  // What the connection runs with, as SQLite reports it ("wal", 2 for FULL).
  struct Settings {
    std::string journal_mode;
    std::int64_t synchronous = 0;
  };
  [[nodiscard]] MediaResult<Settings> settings_blocking();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // True once an operation ended abnormally while holding the lock; every
  // later operation then gives unavailable.
  [[nodiscard]] bool poisoned() const;

 private:
  MediaJournal(std::filesystem::path path, database::Connection connection);
  template <class F>
  MediaResult<std::invoke_result_t<F&>> guarded(std::string_view what, F fn);
  void quarantine_row(std::int64_t rowid, const std::string& id_text, const std::string& reason);

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  database::Connection connection_;
};

// The four journal operations: each hands its work to the blocking pool and
// waits for it. The journal is shared with that work, so it may outlive the caller.
[[nodiscard]] awaitable<MediaResult<std::shared_ptr<MediaJournal>>> journal_open(
    Runtime& runtime, std::filesystem::path path);
// Every stored operation, in the order SQLite returns the rows, expired ones included.
[[nodiscard]] awaitable<MediaResult<std::vector<Operation>>> journal_load(
    Runtime& runtime, std::shared_ptr<MediaJournal> journal);
// Inserts the record or replaces the row with the same id (retain_until follows it).
[[nodiscard]] awaitable<MediaResult<void>> journal_upsert(Runtime& runtime,
                                                          std::shared_ptr<MediaJournal> journal,
                                                          Operation operation);
// Deleting an id without a row succeeds.
[[nodiscard]] awaitable<MediaResult<void>> journal_delete(Runtime& runtime,
                                                          std::shared_ptr<MediaJournal> journal,
                                                          Uuid id);

// The wall clock in whole Unix milliseconds: the clock of media capture.
[[nodiscard]] std::int64_t unix_time_ms();

// A new probe: state probing, expires_at now + 5 minutes, retain_until now +
// 24 hours, and a fresh gid (the first 16 digits of a random UUID).
[[nodiscard]] Operation new_operation(const Uuid& id, std::string fingerprint, std::int64_t now,
                                      Format format);

// What GET /probes/{id} shows: id, expiresAt, state ("submitting" for
// starting) and per state presentation, submissionId, gid or error. Keys in
// byte order; the selection, fingerprint, retention, format and capture ids
// are never shown.
[[nodiscard]] nlohmann::json probe_view_json(const Operation& operation);

}  // namespace kestrune::media
