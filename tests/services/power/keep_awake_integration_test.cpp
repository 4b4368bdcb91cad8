// Keep-awake against a stand-in portal on a private dbus-daemon: the Inhibit
// call and its release, a portal that refuses or never answers (bounded), a
// bus without a portal, and the statistics service holding the inhibition
// while downloads run.

#include <gtest/gtest.h>

#include "services/power/keep_awake.h"
#include "services/runtime_fixture.h"
#include "services/slots.h"
#include "support/captured_log.h"
#include "support/fake_portal.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using services::power::KeepAwakePortal;

TEST(KeepAwakePortalTest, InhibitsSuspendAndClosesTheRequestOnRelease) {
  FakePortal portal;
  KeepAwakePortal client(portal.bus_address(), 5000ms);
  auto held = client.acquire_blocking();
  ASSERT_TRUE(held.has_value()) << held.error();
  const auto calls = portal.inhibit_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].window, "");
  // In the XDG portal's Inhibit call, flag 4 stands for suspend; idling has a flag of its own,
  // which is not set.
  EXPECT_EQ(calls[0].flags, 4u);
  EXPECT_EQ(calls[0].reason, "Active downloads in progress");
  // The handle keeps the portal's own request path, because releasing means closing exactly that
  // request.
  EXPECT_EQ(held->request_path, calls[0].request_path);
  EXPECT_TRUE(held->request_path.starts_with("/org/freedesktop/portal/desktop/request/"));
  EXPECT_EQ(portal.held(), 1u);

  ASSERT_TRUE(client.release_blocking(*held).has_value());
  EXPECT_EQ(portal.closed(), std::vector<std::string>{calls[0].request_path});
  EXPECT_EQ(portal.held(), 0u);
}

// The prefix tells how far the client got. With a bus that can be reached, even one without a
// portal, the failure is "acquire"; an address that cannot be reached gives "connect".
TEST(KeepAwakePortalTest, RefusedSilentAndMissingPortalsFailTheirStage) {
  {
    FakePortal portal;
    portal.set_mode(FakePortal::Mode::Refuse);
    KeepAwakePortal client(portal.bus_address(), 5000ms);
    auto held = client.acquire_blocking();
    ASSERT_FALSE(held.has_value());
    EXPECT_TRUE(held.error().starts_with("XDG inhibit portal acquire failed: ")) << held.error();
  }
  {
    FakePortal portal;
    portal.set_mode(FakePortal::Mode::Silent);
    KeepAwakePortal client(portal.bus_address(), 300ms);
    // The portal does not reply, so the 300 ms limit has to end the call. The 5 s bound leaves
    // room for a slow machine and still catches a client that ignores its limit.
    const auto started = std::chrono::steady_clock::now();
    auto held = client.acquire_blocking();
    ASSERT_FALSE(held.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(held.error().starts_with("XDG inhibit portal acquire failed: ")) << held.error();
  }
  {
    FakePortal bus_only(/*serve=*/false);
    KeepAwakePortal client(bus_only.bus_address(), 2000ms);
    auto held = client.acquire_blocking();
    ASSERT_FALSE(held.has_value());
    EXPECT_TRUE(held.error().starts_with("XDG inhibit portal acquire failed: ")) << held.error();
  }
  {
    KeepAwakePortal client("unix:path=/nonexistent/kestrune-bus", 300ms);
    auto held = client.acquire_blocking();
    ASSERT_FALSE(held.has_value());
    EXPECT_TRUE(held.error().starts_with("XDG inhibit portal connect failed: ")) << held.error();
  }
}

// The engine reports its numbers as strings. Only numActive varies between the tests, so it is the
// one argument.
nlohmann::json global_stat(std::string active) {
  return {{"downloadSpeed", "100"}, {"uploadSpeed", "0"}, {"numActive", active},
          {"numWaiting", "0"},      {"numStopped", "0"},  {"numStoppedTotal", "0"}};
}

class KeepAwakeServiceTest : public RuntimeServiceTest {
 protected:
  // Call this before spawn(), so that the service finds the private portal from its first poll.
  void use_portal(const std::string& address, std::chrono::milliseconds timeout) {
    app_->emplace<services::power::KeepAwakePortalState>(
        services::power::KeepAwakePortalState{std::make_shared<KeepAwakePortal>(address, timeout)});
  }
  void spawn() { handle_ = services::stats::spawn_stat_service(*app_, tasks_); }
  // The handle is moved into the stop call, but the optional still counts as filled after that;
  // reset() empties it, so a second stop() does nothing.
  void stop() {
    if (handle_) run(services::stop_stat_service(std::move(*handle_)));
    handle_.reset();
  }
  // Moves the test clock and then waits until something sleeps on it again, so that the poll is
  // over before the test looks at its effects. A failed ASSERT here leaves only this helper, not
  // the calling test.
  void poll(std::chrono::milliseconds d) {
    step(d);
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
  }
  std::optional<services::StatServiceHandle> handle_;
};

TEST_F(KeepAwakeServiceTest, HoldsTheInhibitionWhileDownloadsRunAndReleasesIt) {
  FakePortal portal;
  use_portal(portal.bus_address(), 5000ms);
  set_config({{"keepAwake", true}});
  engine_.on("aria2.getGlobalStat", ScriptedReply::result(global_stat("1")));
  CapturedLog log;
  spawn();
  poll(500ms);
  // The second poll sees the same active download and must not send another Inhibit call.
  poll(500ms);
  EXPECT_EQ(portal.inhibit_calls().size(), 1u);
  EXPECT_EQ(portal.held(), 1u);
  EXPECT_EQ(log.count("keep_awake: assertion acquired backend=linux-xdg-inhibit-portal active=1"),
            1u);

  engine_.on("aria2.getGlobalStat", ScriptedReply::result(global_stat("0")));
  poll(500ms);
  EXPECT_EQ(portal.held(), 0u);
  EXPECT_EQ(log.count("keep_awake: assertion released active=0"), 1u);

  // Held again, then given back when the service stops.
  engine_.on("aria2.getGlobalStat", ScriptedReply::result(global_stat("2")));
  poll(600ms);
  EXPECT_EQ(portal.held(), 1u);
  stop();
  EXPECT_EQ(portal.held(), 0u);
  // One request was closed when the count fell to 0, the other by stop().
  EXPECT_EQ(portal.closed().size(), 2u);
}

TEST_F(KeepAwakeServiceTest, AFailingPortalIsRetriedOnlyEveryThirtySeconds) {
  FakePortal portal;
  portal.set_mode(FakePortal::Mode::Silent);
  use_portal(portal.bus_address(), 200ms);
  set_config({{"keepAwake", true}});
  engine_.on("aria2.getGlobalStat", ScriptedReply::result(global_stat("1")));
  CapturedLog log;
  spawn();
  // Five polls cover 2.5 s of the test clock. The failed first try must not be repeated or logged
  // again in that time.
  for (int i = 0; i < 5; ++i) poll(500ms);
  EXPECT_EQ(portal.inhibit_calls().size(), 1u);
  EXPECT_EQ(log.messages("keep_awake: failed to acquire assertion: XDG inhibit portal acquire "
                         "failed: ")
                .size(),
            1u);
  // A jump of 30 s passes the retry pause, and the next try makes the second call.
  clock_->advance(30s);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(portal.inhibit_calls().size(), 2u);
  stop();
}

}  // namespace
}  // namespace kestrune::testing
