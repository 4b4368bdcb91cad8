/*
 * Checks which handles the notification registry keeps and which clicks it acts on. The clock is a
 * callback that reads now_, so a test ages handles by moving that field; expired ones are dropped
 * during the next insert, and the RegistryInsert it returns counts them apart from those over the
 * limit.
 */
#include "services/notifications/registry.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kestrune::notifications {
namespace {

using namespace std::chrono_literals;

class RegistryTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000h;
  LinuxNotificationRegistry registry_{[this] { return now_; }};

  RegistryInsert insert(std::uint32_t id) { return registry_.insert({id, nullptr}); }
};

TEST_F(RegistryTest, KeepsAtMostThirtyTwoHandlesDroppingTheOldest) {
  for (std::uint32_t id = 1; id <= 32; ++id) {
    const auto r = insert(id);
    EXPECT_EQ(r.registry_size, id);
    EXPECT_EQ(r.dropped_over_limit, 0u);
    now_ += 1s;
  }
  // The oldest handle is 32 s old here, far from expiry, so the drop of one is due to the limit
  // alone.
  const auto r = insert(33);
  EXPECT_EQ(r.registry_size, 32u);
  EXPECT_EQ(r.dropped_over_limit, 1u);
  EXPECT_EQ(r.pruned_expired, 0u);
  EXPECT_FALSE(registry_.holds(1));
  EXPECT_TRUE(registry_.holds(2));
  EXPECT_TRUE(registry_.holds(33));
}

TEST_F(RegistryTest, DropsHandlesOnceTheyAreAHundredAndTwentySecondsOld) {
  insert(1);
  now_ += 30s;
  insert(2);
  insert(3);
  now_ += 89s;  // the first is 119 s old: kept
  auto r = insert(4);
  EXPECT_EQ(r.pruned_expired, 0u);
  EXPECT_EQ(r.registry_size, 4u);
  now_ += 1s;  // exactly 120 s: gone
  r = insert(5);
  EXPECT_EQ(r.pruned_expired, 1u);
  EXPECT_EQ(r.registry_size, 4u);
  now_ += 121s;  // everything held before is expired
  // Handle 5 is now 121 s old and 2, 3 and 4 are older, so four go and the new one is left.
  r = insert(6);
  EXPECT_EQ(r.pruned_expired, 4u);
  EXPECT_EQ(r.registry_size, 1u);
  EXPECT_TRUE(registry_.holds(6));
}

TEST_F(RegistryTest, AClickActivatesOnlyForOurOwnNotificationsDefaultAction) {
  std::atomic<int> activations{0};
  registry_.set_activation([&] { ++activations; });
  insert(7);
  registry_.on_action_invoked(8, "default");  // another program's notification
  registry_.on_action_invoked(7, "other");
  EXPECT_EQ(activations, 0);
  registry_.on_action_invoked(7, "default");
  EXPECT_EQ(activations, 1);
  now_ += 120s;
  insert(9);  // prunes 7
  registry_.on_action_invoked(7, "default");
  EXPECT_EQ(activations, 1);
}

}  // namespace
}  // namespace kestrune::notifications
