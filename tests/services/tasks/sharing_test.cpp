// Which tasks count as sharing: the rule finish-sharing applies before it
// touches anything.

#include "services/tasks/sharing.h"

#include <gtest/gtest.h>

namespace kestrune::tasks {
namespace {

// A task is sharing when it is active or paused, has a torrent or ED2K record, and its seeder
// field is exactly "true". A missing field counts as not seeding, and the plain download shows
// that "true" alone is not enough.
TEST(SharingTaskTest, OnlyLiveSeedingPeerToPeerTasksAreSharing) {
  struct Row {
    const char* what;
    std::string status;
    bool bittorrent;
    bool ed2k;
    std::optional<std::string> seeder;
    bool sharing;
  };
  const Row rows[] = {
      {"seeding torrent", "active", true, false, "true", true},
      {"paused seeding torrent", "paused", true, false, "true", true},
      {"seeding ED2K task", "active", false, true, "true", true},
      {"torrent still downloading", "active", true, false, "false", false},
      {"torrent without seeder field", "active", true, false, std::nullopt, false},
      {"plain download", "active", false, false, "true", false},
      {"stopped torrent", "complete", true, false, "true", false},
      {"waiting torrent", "waiting", true, false, "true", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    aria2::Aria2Task task;
    task.gid = "00000000000000a1";
    task.status = row.status;
    // An empty record is enough: the rule depends on the record being there, not on its contents.
    if (row.bittorrent) task.bittorrent.emplace();
    if (row.ed2k) task.ed2k.emplace();
    task.seeder = row.seeder;
    EXPECT_EQ(is_sharing_task(task), row.sharing);
  }
}

}  // namespace
}  // namespace kestrune::tasks
