// The refresh pass of the file monitor on real files: states, the recheck
// mark, tracking rules, the 30-second and 300-second rules on an injected
// clock, directory watches through a recording watcher, and FIFOs that must
// not block a scan.

#include "services/tasks/file_states.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "support/fixtures.h"

namespace kestrune::tasks {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using aria2::Aria2Task;
using Clock = std::chrono::steady_clock;

// Records watch calls; fails the directories listed in `refuse`.
struct RecordingWatcher : NativeWatcher {
  // Accepted calls land here in call order. A refused directory leaves no trace, so a test can
  // compare the whole vector.
  std::vector<stdfs::path> watched;
  std::vector<stdfs::path> unwatched;
  std::set<stdfs::path> refuse;
  Result<void> watch(const stdfs::path& dir) override {
    // Returns before the push, as a failed watch has no effect. The monitor must then keep the
    // directory out of its own set.
    if (refuse.contains(dir)) return fail(AppError::io("refused"));
    watched.push_back(dir);
    return {};
  }
  void unwatch(const stdfs::path& dir) override { unwatched.push_back(dir); }
};

// Each pair in `files` is a path and its `selected` flag, as the text "true" or "false". An empty
// `seeder` leaves the optional field unset, which is not the same as a task that reports "false".
Aria2Task task(const std::string& gid, const std::string& status,
               std::vector<std::pair<std::string, std::string>> files, std::string seeder = "") {
  Aria2Task t;
  t.gid = gid;
  t.status = status;
  if (!seeder.empty()) t.seeder = seeder;
  // Indexes are text and count from 1, so two files get "1" and "2".
  int index = 1;
  for (auto& [path, selected] : files) {
    aria2::Aria2File f;
    f.index = std::to_string(index++);
    f.path = path;
    f.selected = selected;
    t.files.push_back(std::move(f));
  }
  return t;
}

class FileStatesTest : public testing::SandboxTest {
 protected:
  // No watcher is set, so only the flag, the clock and `force` can cause a scan. Both members are
  // initialised before this body runs, so `last_scan` can copy `now_` although it is declared
  // after `monitor_`.
  FileStatesTest() {
    monitor_.dirty = std::make_shared<std::atomic<bool>>(true);
    monitor_.last_scan = now_;
  }
  // Also brings back a file that a test removed, under the same path. The temporary stream closes
  // at the end of its statement, so the data is written before the path is returned.
  std::string file(const std::string& name) {
    const stdfs::path path = tmp_.path() / name;
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << "data";
    return path.string();
  }
  // Runs one refresh at the injected time. The map covers the tracked entries, not just `tasks`:
  // an empty list can still return states from earlier passes.
  FileStateMap pass(const std::vector<Aria2Task>& tasks, bool force) {
    return task_files_watcher(monitor_, tasks, force, now_);
  }
  FileMonitor monitor_;
  // Stands still until a test adds to it, so waits of minutes cost no real time.
  Clock::time_point now_ = Clock::now();
};

TEST_F(FileStatesTest, ScansReportAvailableMissingAndKeepTheRecheckMark) {
  const auto a = file("done/a.bin");
  const auto b = file("done/b.bin");
  std::vector<Aria2Task> tasks{task("g1", "complete", {{a, "true"}, {b, "true"}})};
  EXPECT_EQ(pass(tasks, true).at("g1"), TaskFileState::Available);
  EXPECT_FALSE(monitor_.entries.at("g1").needs_recheck);

  // One missing file out of two selected ones is enough to make the whole task Missing.
  stdfs::remove(b);
  EXPECT_EQ(pass(tasks, true).at("g1"), TaskFileState::Missing);
  EXPECT_TRUE(monitor_.entries.at("g1").needs_recheck);

  // The state follows the disk again, but the mark is kept apart from it and outlives the scan
  // that finds the file.
  file("done/b.bin");
  EXPECT_EQ(pass(tasks, true).at("g1"), TaskFileState::Available);
  EXPECT_TRUE(monitor_.entries.at("g1").needs_recheck);  // until a recheck clears it
}

TEST_F(FileStatesTest, DirectoriesFifosAndUnreadableFilesAreInaccessible) {
  const auto missing = (tmp_.path() / "a-missing.bin").string();  // sorts first
  const auto dir = (tmp_.path() / "b-dir").string();
  stdfs::create_directories(dir);
  const auto fifo = (tmp_.path() / "pipe").string();
  // Opening a FIFO for reading normally blocks until a writer opens it. Mode 0600 lets the owner
  // read, so permissions are not what makes it Inaccessible.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The missing file comes before the directory, so a scan that stopped at the first bad path
  // would answer Missing. Inaccessible has to outrank it.
  std::vector<Aria2Task> tasks{task("dir", "complete", {{missing, "true"}, {dir, "true"}}),
                               task("fifo", "complete", {{fifo, "true"}})};
  // A FIFO without a writer must not hold the pass.
  auto result = std::async(std::launch::async, [&] { return pass(tasks, true); });
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto states = result.get();
  EXPECT_EQ(states.at("dir"), TaskFileState::Inaccessible);  // missing before it does not win
  EXPECT_EQ(states.at("fifo"), TaskFileState::Inaccessible);

  if (::geteuid() != 0) {  // root reads anything
    // With mode 0 the file still exists but its owner cannot read it, so a check for existence
    // alone would not give Inaccessible.
    const auto locked = file("locked.bin");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(probe_path(locked), TaskFileState::Inaccessible);
  }
}

TEST_F(FileStatesTest, TrackingFollowsFinishedSeedingAndPausedTasks) {
  const auto a = file("x/a.bin");
  // A complete task or an active one with seeder "true" starts being tracked; a plain download or
  // a newly seen paused task does not. "nothing" is tracked, but its files are deselected,
  // relative or without a path, which leaves nothing to check.
  std::vector<Aria2Task> tasks{
      task("done", "complete", {{a, "true"}}),
      task("seed", "active", {{a, "true"}}, "true"),
      task("busy", "active", {{a, "true"}}),
      task("nothing", "complete", {{a, "false"}, {"relative/b", "true"}, {"", "true"}}),
      task("paused-new", "paused", {{a, "true"}}),
  };
  auto states = pass(tasks, false);
  EXPECT_EQ(states.at("done"), TaskFileState::Available);
  EXPECT_EQ(states.at("seed"), TaskFileState::Available);
  EXPECT_EQ(states.at("nothing"), TaskFileState::Unknown);
  EXPECT_FALSE(states.contains("busy"));
  EXPECT_FALSE(states.contains("paused-new"));

  // A seeding task paused by the monitor stays tracked; a resumed download does not.
  states =
      pass({task("seed", "paused", {{a, "true"}}), task("done", "active", {{a, "true"}})}, false);
  // Paused keeps an entry that exists but does not create one, which is why "paused-new" had no
  // state above.
  EXPECT_TRUE(states.contains("seed"));
  EXPECT_FALSE(states.contains("done"));
}

TEST_F(FileStatesTest, WithoutForceAPassScansOnlyWhenDirtyChangedOrAfterThirtySeconds) {
  const auto a = file("y/a.bin");
  std::vector<Aria2Task> tasks{task("g", "complete", {{a, "true"}})};
  // This pass also clears the dirty flag set by the fixture. If it stayed set, the next pass would
  // scan and see the removal.
  EXPECT_EQ(pass(tasks, false).at("g"), TaskFileState::Available);  // new entry: scan
  stdfs::remove(a);
  EXPECT_EQ(pass(tasks, false).at("g"), TaskFileState::Available);  // nothing says so yet
  now_ += 29s;
  EXPECT_EQ(pass(tasks, false).at("g"), TaskFileState::Available);
  // The limit is inclusive: 29 s after the scan is too early, 30 s is enough. The passes in
  // between did not scan and so did not restart the count.
  now_ += 1s;
  EXPECT_EQ(pass(tasks, false).at("g"), TaskFileState::Missing);
  file("y/a.bin");
  // The clock has not moved since the last scan, so only the flag can cause this one.
  monitor_.dirty->store(true);
  EXPECT_EQ(pass(tasks, false).at("g"), TaskFileState::Available);
  EXPECT_FALSE(monitor_.dirty->load());
}

TEST_F(FileStatesTest, EntriesExpireAfterFiveMinutesUnlessTheLastForcedRequestNamedThem) {
  const auto a = file("z/a.bin");
  // The forced request names "kept". The unforced pass after it adds "loose" without replacing
  // that remembered name.
  pass({task("kept", "complete", {{a, "true"}})}, true);
  pass({task("loose", "complete", {{a, "true"}})}, false);
  now_ += 299s;
  EXPECT_EQ(pass({}, false).size(), 2u);
  // Both entries were last passed in at the start, so their age is now exactly 300 s. The empty
  // pass at 299 s did not renew them.
  now_ += 1s;
  auto states = pass({}, false);
  EXPECT_TRUE(states.contains("kept"));
  EXPECT_FALSE(states.contains("loose"));
}

TEST_F(FileStatesTest, TheNearestExistingDirectoriesAreWatchedAndRefusalsRetried) {
  auto watcher = std::make_unique<RecordingWatcher>();
  // Taken before the move. The monitor owns the watcher from then on, so `w` is valid only while
  // `monitor_.watcher` holds it.
  RecordingWatcher* w = watcher.get();
  monitor_.watcher = std::move(watcher);
  const auto a = file("w1/a.bin");
  // Neither "deep" nor "w2" exists, so the search climbs to the sandbox root.
  const auto gone = (tmp_.path() / "w2" / "deep" / "b.bin").string();  // w2 does not exist
  w->refuse.insert(tmp_.path() / "w1");
  pass({task("g", "complete", {{a, "true"}, {gone, "true"}})}, true);
  EXPECT_EQ(w->watched, std::vector<stdfs::path>{tmp_.path()});
  // Only accepted directories are recorded. "w1" is absent, so the next pass asks for it again.
  EXPECT_EQ(monitor_.watched_dirs, std::set<stdfs::path>{tmp_.path()});

  w->refuse.clear();
  // Without `gone` in the list nothing needs the sandbox root any more, so its watch is dropped
  // while "w1" is added.
  pass({task("g", "complete", {{a, "true"}})}, true);
  EXPECT_EQ(monitor_.watched_dirs, std::set<stdfs::path>{tmp_.path() / "w1"});
  EXPECT_EQ(w->unwatched, std::vector<stdfs::path>{tmp_.path()});
}

TEST(FileStateJson, IsOneObjectFromGidToStateText) {
  EXPECT_EQ(serialize_task_file_state({}), "{}");
  // Compared as exact text, so key order and the lack of spaces count too.
  EXPECT_EQ(
      serialize_task_file_state({{"a", TaskFileState::Missing}, {"b", TaskFileState::Available}}),
      R"({"a":"missing","b":"available"})");
}

}  // namespace
}  // namespace kestrune::tasks
