// media-journal-writer DB_PATH [MAX_OPERATIONS]
//
// Writes operations into a media operations journal as the program does, one
// upsert (its own synced transaction) each, and prints the number of every
// operation written on its own line. The crash test kills it mid-stream.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "services/media/journal.h"

namespace {

// The operation a writer makes for number n; the test rebuilds it to check what it reads.
kestrune::media::Operation operation(long n) {
  const auto id = kestrune::media::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n));
  auto op = kestrune::media::new_operation(*id, std::string(64, static_cast<char>('a' + n % 26)),
                                           1'700'000'000'000 + n, kestrune::media::Format::Mkv);
  op.gid = fmt::format("{:016x}", n);
  // Large enough that one record spans several pages of the file.
  op.capture_ids.assign(120, *id);
  return op;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: media-journal-writer DB_PATH [MAX_OPERATIONS]\n", stderr);
    return 2;
  }
  const long max = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 100000;
  auto journal = kestrune::media::MediaJournal::open_blocking(argv[1]);
  if (!journal) {
    std::fputs("open failed\n", stderr);
    return 1;
  }
  for (long n = 0; n < max; ++n) {
    if (!(*journal)->upsert_blocking(operation(n))) return 1;
    std::printf("%ld\n", n);
    std::fflush(stdout);
  }
  return 0;
}
