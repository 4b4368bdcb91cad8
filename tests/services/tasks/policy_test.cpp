// The task policy sets and the selection-pending predicate.

#include "services/tasks/policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/runtime.h"

namespace kestrune::tasks {
namespace {

using aria2::Aria2Task;

// Builds a task with just a gid and a status. The set tests never look at the status, so it has a
// default.
Aria2Task policy_task(std::string gid, std::string status = "active") {
  Aria2Task t;
  t.gid = std::move(gid);
  t.status = std::move(status);
  return t;
}

class PolicyTest : public ::testing::Test {
 protected:
  // Blocks the calling thread until the coroutine has finished and returns its value. The race
  // test calls it from several threads at once.
  template <class T>
  T run(awaitable<T> a) {
    return runtime_.block_on(std::move(a));
  }
  Runtime runtime_{2, 1};
  TaskPolicy policy_;
};

// The four tasks cover each mix of the two sets: in neither, hidden only, media only, and both.
// "hm" is in both and must go, so being hidden outweighs being media.
TEST_F(PolicyTest, FilteringRemovesHiddenTasksAndMarksMediaOnes) {
  std::vector<Aria2Task> list{policy_task("a"), policy_task("h"), policy_task("m"),
                              policy_task("hm")};
  list[0].selection_managed = true;  // overwritten from the media set
  run(set_hidden_task(policy_, "h", true));
  run(set_hidden_task(policy_, "hm", true));
  run(set_media_task(policy_, "m", true));
  run(set_media_task(policy_, "hm", true));
  // The list is changed in place; the tasks that stay keep their order.
  run(filter_hidden_tasks(policy_, list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].gid, "a");
  EXPECT_FALSE(list[0].selection_managed);
  EXPECT_EQ(list[1].gid, "m");
  EXPECT_TRUE(list[1].selection_managed);
}

TEST_F(PolicyTest, EmptySetsKeepEveryTaskUnmanaged) {
  std::vector<Aria2Task> list{policy_task("a"), policy_task("b")};
  // A leftover mark must be cleared even with both sets empty, so filtering cannot skip its work
  // just because there is nothing to hide.
  list[1].selection_managed = true;
  run(filter_hidden_tasks(policy_, list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].selection_managed);
  EXPECT_FALSE(list[1].selection_managed);
}

TEST_F(PolicyTest, SetOperationsInsertRemoveAndCopy) {
  EXPECT_FALSE(run(has_hidden_tasks(policy_)));
  run(set_hidden_task(policy_, "x", false));  // absent: nothing happens
  run(set_media_task(policy_, "x", false));
  EXPECT_FALSE(run(has_hidden_tasks(policy_)));
  EXPECT_TRUE(run(media_tasks(policy_)).empty());

  run(set_hidden_task(policy_, "h1", true));
  run(set_media_task(policy_, "m1", true));
  EXPECT_TRUE(run(has_hidden_tasks(policy_)));
  EXPECT_TRUE(run(is_hidden_task(policy_, "h1")));
  // The two sets are separate: h1 shows up only among the hidden gids and m1 only among the media
  // ones.
  EXPECT_EQ(run(hidden_tasks(policy_)), GidSet{"h1"});
  EXPECT_EQ(run(media_tasks(policy_)), GidSet{"m1"});
  run(clear_media_tasks(policy_));
  EXPECT_FALSE(run(is_media_task(policy_, "m1")));
  run(set_hidden_task(policy_, "h1", false));
  EXPECT_FALSE(run(has_hidden_tasks(policy_)));
}

// Taking a mark checks and removes it in one step, so a second take finds nothing. If the check
// and the removal were separate, two of the racing threads could both see the mark.
TEST_F(PolicyTest, AStartMarkIsTakenExactlyOnce) {
  run(policy_insert_gid(policy_, "g"));
  EXPECT_TRUE(run(policy_take_gid(policy_, "g")));
  EXPECT_FALSE(run(policy_take_gid(policy_, "g")));

  // Many racing takers: exactly one wins.
  run(policy_insert_gid(policy_, "race"));
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Capturing by reference is fine because the threads are joined before any of these locals go
    // away.
    threads.emplace_back([&] {
      if (run(policy_take_gid(policy_, "race"))) ++winners;
    });
  }
  // The count is final only once all eight threads have ended, and destroying a thread that is
  // still joinable would terminate the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST_F(PolicyTest, ResetEmptiesDeletionAndStartSetsOnly) {
  // Marking and checking a deletion are plain calls, not coroutines, so they need no run().
  mark_deletion_pending(policy_, "d");
  EXPECT_TRUE(is_deletion_pending(policy_, "d"));
  run(policy_insert_gid(policy_, "s"));
  run(set_hidden_task(policy_, "h", true));
  run(set_media_task(policy_, "m", true));
  run(reset_policy_sets(policy_));
  EXPECT_FALSE(is_deletion_pending(policy_, "d"));
  // The start set is checked by trying to take the mark; false means the reset had already removed
  // it.
  EXPECT_FALSE(run(policy_take_gid(policy_, "s")));
  EXPECT_TRUE(run(is_hidden_task(policy_, "h")));
  EXPECT_TRUE(run(is_media_task(policy_, "m")));
}

// Three things must hold together: the status is waiting or paused, the task has a torrent record,
// and its state is exactly "ready" or "awaiting". The false rows break one of these each;
// "Awaiting" shows that case matters.
TEST(SelectionPendingTest, NeedsAWaitingOrPausedTorrentAwaitingItsChoice) {
  struct Case {
    const char* status;
    bool bittorrent;
    std::optional<std::string> state;
    bool pending;
  };
  const std::vector<Case> cases{
      {"waiting", true, "ready", true},      {"paused", true, "awaiting", true},
      {"active", true, "awaiting", false},   {"paused", false, std::nullopt, false},
      {"paused", true, std::nullopt, false}, {"paused", true, "none", false},
      {"complete", true, "ready", false},    {"waiting", true, "Awaiting", false},
  };
  for (const auto& [status, bittorrent, state, pending] : cases) {
    SCOPED_TRACE(std::string(status) + " " + state.value_or("-"));
    Aria2Task t = policy_task("g", status);
    // Without a torrent record there is nowhere to put a selection state, so the non-torrent row
    // leaves the whole part unset.
    if (bittorrent) {
      t.bittorrent.emplace();
      t.bittorrent->file_selection_state = state;
    }
    EXPECT_EQ(is_selection_pending(t), pending);
  }
}

}  // namespace
}  // namespace kestrune::tasks
