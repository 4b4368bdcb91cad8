// The statistics service against a real aria2c behind vantoro: stat:update
// carries the engine's real speeds during a throttled download from the local
// test server, and an engine that stops answering (SIGSTOP) leads to one
// unhealthy-RPC recovery request after five failed polls.

#include <gtest/gtest.h>
#include <signal.h>

#include "services/slots.h"
#include "services/stats/stat_service.h"
#include "services/tasks/task_service.h"
#include "support/engine_fixture.h"
#include "support/eventually.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/manual_clock.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class StatEngineTest : public AppTest {
 protected:
  StatEngineTest() : engine_(tmp_.path() / "engine") {
    engine_.start();
    tasks::TaskServiceOptions options;
    // Long enough that a loaded machine's answers arrive in time; a stopped
    // engine still costs only this much per poll.
    options.rpc.timeout = 3000ms;
    tasks_ = tasks::new_task_service_state(engine_.rpc_port(), engine_.secret(), options);
    app_->manage(tasks_);
    app_->emplace<ClockState>(ClockState{clock_});
    app_->emplace<services::stats::UnhealthyRpcRecovery>(
        services::stats::UnhealthyRpcRecovery{[this](std::string) { ++recoveries_; }});
  }
  ~StatEngineTest() override {
    if (stopped_) ::kill(engine_.pid(), SIGCONT);
    if (handle_) run(services::stop_stat_service(std::move(*handle_)));
    runtime_->shutdown();
  }
  void poll(std::chrono::milliseconds d) {
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    clock_->advance(d);
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 30s));
  }

  EngineFixture engine_;
  HttpServer server_;
  std::shared_ptr<tasks::TaskServiceState> tasks_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::optional<services::StatServiceHandle> handle_;
  std::atomic<int> recoveries_{0};
  bool stopped_ = false;
};

TEST_F(StatEngineTest, ReportsRealSpeedsAndAsksForRecoveryWhenTheEngineHangs) {
  server_.serve_bytes("/slow.bin", std::string(2 * 1024 * 1024, 's'),
                      {.bytes_per_second = 64 * 1024});
  const auto gid =
      engine_.result("aria2.addUri", {json::array({server_.url("/slow.bin")})}).get<std::string>();
  ASSERT_TRUE(eventually(
      [&] {
        return engine_.result("aria2.tellStatus",
                              {gid, json::array({"downloadSpeed"})})["downloadSpeed"] != "0";
      },
      20s));
  handle_ = services::stats::spawn_stat_service(*app_, tasks_);
  // A loaded machine may starve the throttled server for a moment, or make
  // one poll late: poll until an update shows the download moving (bounded).
  bool moving = false;
  for (int i = 0; i < 60 && !moving; ++i) {
    poll(500ms);
    auto updates = shell_->events_named("stat:update");
    moving = !updates.empty() && updates.back().payload["numActive"] == 1 &&
             updates.back().payload["downloadSpeed"].get<std::uint64_t>() > 0;
  }
  ASSERT_TRUE(moving);
  EXPECT_EQ(clock_->requested().back(), 500ms) << "an active download keeps the short period";

  ::kill(engine_.pid(), SIGSTOP);
  stopped_ = true;
  auto period = 500ms;
  for (int i = 0; i < 5; ++i) {
    poll(period);
    period += 100ms;
  }
  EXPECT_EQ(recoveries_, 1);
  poll(period);
  EXPECT_EQ(recoveries_, 1);
  ::kill(engine_.pid(), SIGCONT);
  stopped_ = false;
}

}  // namespace
}  // namespace kestrune::testing
