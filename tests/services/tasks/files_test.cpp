// The file monitor's event rule and its inotify watcher on a real directory.

#include "services/tasks/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fixtures.h"

namespace kestrune::tasks {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A state depends on whether a path exists and can be read. New contents do not alter that, while
// metadata such as permissions can. The unspecific Any and Other count as changes, but ModifyAny
// does not.
TEST(FileEventRuleTest, OnlyChangesThatCanAffectAFilesStateMarkTheMonitorDirty) {
  struct Case {
    FileEventKind kind;
    bool dirty;
  };
  const std::vector<Case> cases{
      {FileEventKind::Access, false},        {FileEventKind::ModifyData, false},
      {FileEventKind::ModifyAny, false},     {FileEventKind::ModifyOther, false},
      {FileEventKind::ModifyMetadata, true}, {FileEventKind::ModifyName, true},
      {FileEventKind::Create, true},         {FileEventKind::Remove, true},
      {FileEventKind::Any, true},            {FileEventKind::Other, true},
  };
  for (const auto& [kind, dirty] : cases) {
    SCOPED_TRACE(static_cast<int>(kind));
    // A fresh flag for each row, so a true result from one event cannot carry over to the next.
    std::atomic<bool> flag{false};
    on_file_event(flag, FileEvent{kind, {}});
    EXPECT_EQ(flag.load(), dirty);
  }
  std::atomic<bool> flag{false};
  // After an error, events may have been lost, so it counts as a change and the next refresh looks
  // for itself.
  on_file_event(flag, std::unexpected(std::string("queue overflow")));
  EXPECT_TRUE(flag.load());
}

TEST(FileStateNameTest, IsTheLowerCaseName) {
  EXPECT_EQ(task_file_state_name(TaskFileState::Available), "available");
  EXPECT_EQ(task_file_state_name(TaskFileState::Missing), "missing");
  EXPECT_EQ(task_file_state_name(TaskFileState::Inaccessible), "inaccessible");
  EXPECT_EQ(task_file_state_name(TaskFileState::Unknown), "unknown");
}

// Polls up to 200 times at 10 ms, about two seconds, and returns as soon as the flag is set,
// because events arrive some time after the change.
bool wait_dirty(const std::atomic<bool>& flag) {
  for (int i = 0; i < 200 && !flag.load(); ++i) std::this_thread::sleep_for(10ms);
  return flag.load();
}

TEST(NativeWatcherTest, ARemovedFileInAWatchedDirectoryMarksTheMonitorDirty) {
  testing::TempDir tmp;
  // Created before the watch starts, so its creation cannot set the flag.
  const fs::path file = tmp.path() / "movie.mkv";
  testing::write_file(file, "data");

  FileMonitor monitor = start_task_files_watch();
  ASSERT_NE(monitor.watcher, nullptr);
  EXPECT_TRUE(monitor.dirty->load());  // the first refresh always scans
  // The start-up value has to go first, or it would pass for an event.
  monitor.dirty->store(false);
  ASSERT_TRUE(monitor.watcher->watch(tmp.path()).has_value());

  // Writing contents alone does not count.
  { std::ofstream(file, std::ios::app) << "more"; }
  // No event is expected, so there is nothing to poll for; a fixed pause gives a wrong one time to
  // arrive.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(monitor.dirty->load());

  fs::remove(file);
  EXPECT_TRUE(wait_dirty(*monitor.dirty));

  // After unwatching, changes go unnoticed.
  monitor.dirty->store(false);
  monitor.watcher->unwatch(tmp.path());
  testing::write_file(tmp.path() / "new.bin", "x");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(monitor.dirty->load());
}

TEST(NativeWatcherTest, WatchingAMissingDirectoryFails) {
  FileMonitor monitor = start_task_files_watch();
  ASSERT_NE(monitor.watcher, nullptr);
  // The failure comes back in the result, at the call itself, not later as an event.
  auto watched = monitor.watcher->watch("/nonexistent-kestrune-dir");
  ASSERT_FALSE(watched.has_value());
  EXPECT_EQ(watched.error().kind(), AppError::Kind::Io);
}

}  // namespace
}  // namespace kestrune::tasks
