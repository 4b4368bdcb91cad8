// history-writer DB_PATH [MAX_ROWS]
//
// Writes history rows into history.db as the program does, one transaction
// per row (the history record and its task birth), and prints the number of
// every committed row on its own line. The crash test kills it mid-stream.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "database/history.h"
#include "database/history_db.h"

namespace {

// The row a writer makes for number n; the test rebuilds it to check what it reads.
kestrune::database::HistoryRecord row(long n) {
  kestrune::database::HistoryRecord r;
  r.gid = fmt::format("w{:08}", n);
  r.name = "name-" + r.gid;
  r.status = "complete";
  r.total_length = n;
  r.added_at = fmt::format("2024-01-01 {:02}:{:02}:{:02}", n / 3600 % 24, n / 60 % 60, n % 60);
  // Large enough that one row spans several pages of the file.
  r.meta =
      nlohmann::json{{"n", n}, {"pad", std::string(6000, static_cast<char>('a' + n % 26))}}.dump();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: history-writer DB_PATH [MAX_ROWS]\n", stderr);
    return 2;
  }
  const long max_rows = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 100000;
  auto db = kestrune::database::open_history_database(argv[1]);
  if (!db) {
    std::fprintf(stderr, "open failed: %s\n", db.error().to_string().c_str());
    return 1;
  }
  for (long n = 0; n < max_rows; ++n) {
    const auto record = row(n);
    auto tx = kestrune::database::Transaction::begin(*db);
    if (!tx) return 1;
    if (!kestrune::database::upsert_history_record(*db, record)) return 1;
    if (!kestrune::database::insert_task_birth(*db, record.gid, *record.added_at)) return 1;
    if (!tx->commit()) return 1;
    std::printf("%ld\n", n);
    std::fflush(stdout);
  }
  return 0;
}
