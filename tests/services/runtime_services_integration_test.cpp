// The runtime services start against a scripted engine: the speed-limit rule,
// the option sync, the BitTorrent session line, and the old service copies
// stopped.

#include <gtest/gtest.h>

#include "app/clock.h"
#include "app/log.h"
#include "aria2/model/bt_session.h"
#include "aria2/rpc.h"
#include "engine/engine_life_fixture.h"
#include "engine/task_service_fixture.h"
#include "services/config/runtime_config.h"
#include "services/config/store.h"
#include "services/runtime_services.h"
#include "services/slots.h"
#include "support/engine_fixture.h"
#include "support/manual_clock.h"
#include "support/scripted_engine.h"

namespace kestrune::testing {
namespace {

using nlohmann::json;

// Weekdays count from 0 for Monday, so at(2, 12, 0) is Wednesday noon.
services::speed::LocalMoment at(int weekday, int hour, int minute) {
  return {weekday, hour, minute};
}

// Each test adds only the app state it needs through the with_ helpers, runs start(), and reads
// through synced() what reached the engine. Leaving a helper out is itself a case under test.
class RuntimeServicesTest : public AppTest {
 protected:
  RuntimeServicesTest() {
    config::install_config_stores(*app_);
    engine_.on("aria2.changeGlobalOption", ScriptedReply::result("OK"));
    // The session query fails unless a test registers another reply for it. The start has to
    // succeed all the same.
    engine_.on("aria2.getBtSessionStatus", ScriptedReply::error(1, "not reported"));
    // The secret stored here, the one the engine demands and the one with_task_service() gives the
    // client must agree, or the calls are refused.
    set_preferences({{"rpcListenPort", engine_.port()}, {"rpcSecret", "pw"}});
    engine_.require_secret("pw");
  }

  // This writes the whole "preferences" object, so a later call replaces the constructor's.
  // Callers have to repeat the port and the secret.
  void set_preferences(const json& prefs) {
    auto store = config::open_store(*app_, config::kConfigStore);
    (*store)->set("preferences", prefs);
  }
  // System options are stored one per key, not as one object, so repeated calls add up until the
  // store is cleared.
  void set_system(const json& entries) {
    auto store = config::open_store(*app_, config::kSystemStore);
    for (auto& [k, v] : entries.items()) (*store)->set(k, v);
  }
  // The task service with the engine client pointed at the engine, as the
  // supervisor leaves it before the runtime services start.
  void with_task_service() {
    install_task_service(*app_);
    // run() waits for the update to finish, so a start that follows already finds the client on
    // the scripted port.
    run(aria2::update_rpc_client(engine_client(*app_), engine_.port(), "pw"));
  }
  // The state starts out with default values. Its mere presence changes the sync: with it the
  // speed limits are decided by the configuration, without it the stored options go out as they
  // are.
  void with_runtime_config() { app_->emplace<config::RuntimeConfigState>(); }

  // The moment is fixed for the whole start, Monday noon by default, so the schedule decision
  // doesn't depend on when the tests run.
  Result<void> start(services::speed::LocalMoment now = at(0, 12, 0)) {
    // The speed scheduler a start spawns sends limits of its own afterwards:
    // the start's own call is the first one.
    engine_.clear_requests();
    // The callback holds its own copy of the moment and stays valid after this function has
    // returned.
    return run(services::runtime_services_start(*app_, [now] { return now; }));
  }
  // The options object of the one changeGlobalOption call, if any.
  std::optional<json> synced() {
    // No call at all gives nullopt, which tests can tell apart from a call with an empty object.
    auto calls = engine_.requests_for("aria2.changeGlobalOption");
    if (calls.empty()) return std::nullopt;
    // The secret token travels as params[0], so the options object comes second.
    return calls.front().params[1];
  }

  ScriptedEngine engine_;
};

// No system option is stored, yet two go out: with a runtime configuration present and the limit
// off, both limits are sent as "0", which aria2 takes as unlimited.
TEST_F(RuntimeServicesTest, SendsUnlimitedSpeedWhenTheLimitIsOff) {
  with_task_service();
  with_runtime_config();
  CapturedLog logs;
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(synced(),
            json({{"max-overall-download-limit", "0"}, {"max-overall-upload-limit", "0"}}));
  EXPECT_TRUE(logs.contains_prefix("runtime_services: synced 2 global options to aria2"));
  EXPECT_FALSE(logs.contains_prefix("runtime_services: no global options to sync"));
  // The constructor's error reply ends up in this line, while the start above still succeeded.
  EXPECT_TRUE(logs.contains_prefix("runtime_services: BT session diagnostics unavailable: "));
}

TEST_F(RuntimeServicesTest, LogsTheBitTorrentSessionTheEngineReports) {
  with_task_service();
  aria2::Aria2BtSessionStatus status;
  status.listen_port = "6881";
  status.mapped_tcp_port = "0";
  status.mapped_udp_port = "6882";
  status.dht_nodes = "17";
  status.dht_state_healthy = "true";
  // Only the number of endpoints reaches the log line: these two entries become endpoints=2.
  status.listen_endpoints = {"0.0.0.0:6881", "[::]:6881"};
  // This takes the place of the error reply registered in the constructor, so it must come before
  // start().
  engine_.on("aria2.getBtSessionStatus",
             ScriptedReply::result(aria2::aria2_bt_session_status_to_value(status)));
  CapturedLog logs;
  ASSERT_TRUE(start().has_value());
  const auto line = logs.with_message("runtime_services: bt_session ");
  ASSERT_EQ(line.size(), 1u);
  // The message is compared whole, so the order of the fields counts as well as their values.
  EXPECT_EQ(line[0].message,
            "runtime_services: bt_session listen_port=6881 endpoints=2 mapped_tcp=0 "
            "mapped_udp=6882 dht_nodes=17 dht_state_healthy=true");
  EXPECT_EQ(line[0].level, log::Level::Info);
  EXPECT_EQ(line[0].target, "kestrune_lib::services");
}

// One start per test: a second start in the same program would meet the first
// one's speed scheduler, which sends limits of its own by the real clock.
class ScheduledSpeedTest : public RuntimeServicesTest {
 protected:
  void expect_limits_at(services::speed::LocalMoment now, const json& limits) {
    with_task_service();
    with_runtime_config();
    // Nothing in this helper refreshes the runtime configuration, so the start has to pick up the
    // stored preferences for the schedule to count.
    set_preferences({{"rpcListenPort", engine_.port()},
                     {"rpcSecret", "pw"},
                     {"speedLimitEnabled", true},
                     {"speedScheduleEnabled", true},
                     {"speedScheduleFrom", "08:00"},
                     {"speedScheduleTo", "18:00"}});
    // The limit values come from the system options, while the preferences above decide whether
    // they apply.
    set_system({{"max-overall-download-limit", "1M"}, {"max-overall-upload-limit", "256K"}});
    ASSERT_TRUE(start(now).has_value());
    EXPECT_EQ(synced(), limits);
  }
};

// 12:00 lies between 08:00 and 18:00, so the stored 1M and 256K go out unchanged.
TEST_F(ScheduledSpeedTest, InsideTheScheduleTheLimitsApply) {
  expect_limits_at(at(2, 12, 0),
                   {{"max-overall-download-limit", "1M"}, {"max-overall-upload-limit", "256K"}});
}

// 20:00 is past 18:00, so both stored values are replaced by "0". Leaving them out would not do,
// because aria2 keeps the earlier value of an option that a call doesn't name.
TEST_F(ScheduledSpeedTest, OutsideTheScheduleTheSpeedIsUnlimited) {
  expect_limits_at(at(2, 20, 0),
                   {{"max-overall-download-limit", "0"}, {"max-overall-upload-limit", "0"}});
}

// Only the stored download limit is sent: without the configuration no upload limit of "0" is
// added, and the stored 1M isn't replaced.
TEST_F(RuntimeServicesTest, WithoutRuntimeConfigTheOptionsGoOutAsStored) {
  with_task_service();
  set_system({{"max-overall-download-limit", "1M"}});
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(synced(), json({{"max-overall-download-limit", "1M"}}));

  // Nothing stored at all: nothing is sent.
  auto store = config::open_store(*app_, config::kSystemStore);
  (*store)->clear();
  engine_.clear_requests();
  CapturedLog logs;
  ASSERT_TRUE(start().has_value());
  EXPECT_FALSE(synced().has_value());
  EXPECT_TRUE(logs.contains_prefix("runtime_services: no global options to sync"));
}

// The sync comes before the old services are stopped, so a refused sync must leave the running
// scheduler both unsignalled and in its slot.
TEST_F(RuntimeServicesTest, AFailedSyncFailsTheStartBeforeAnyServiceIsStopped) {
  with_task_service();
  with_runtime_config();
  services::register_service_slots(*app_);
  StopSender old_scheduler;
  // The receiver is taken before the sender moves into the slot; afterwards it is the test's view
  // of whether a stop was sent.
  StopReceiver scheduler_stop = old_scheduler.subscribe();
  run(app_->state<services::SpeedSchedulerSlot>()->store(std::move(old_scheduler)));
  engine_.on("aria2.changeGlobalOption", ScriptedReply::error(1, "refused"));

  auto result = start();
  ASSERT_FALSE(result.has_value());
  // The engine's refusal comes back as the start's own error, with the RPC kind kept.
  EXPECT_EQ(result.error().kind(), AppError::Kind::Rpc);
  EXPECT_FALSE(scheduler_stop.value());
  EXPECT_TRUE(app_->state<services::SpeedSchedulerSlot>()->occupied());
}

TEST_F(RuntimeServicesTest, StopsTheOldCopiesInOrder) {
  with_task_service();
  with_runtime_config();
  services::register_service_slots(*app_);
  StopSender stat_stop, finished, scheduler, monitor;
  StopReceiver stat_seen = stat_stop.subscribe();
  StopReceiver scheduler_seen = scheduler.subscribe();
  StopReceiver monitor_seen = monitor.subscribe();
  // The handle carries two signals: one to ask the task to stop, one that tells when it has ended.
  services::StatServiceHandle stat{stat_stop, finished.subscribe()};
  // Assigning a new sender drops the one the handle's receiver listens to, and a closed cell
  // counts as ended. Otherwise the start would wait for a task that doesn't exist.
  finished = StopSender();  // the statistics task has already ended
  run(app_->state<services::StatServiceSlot>()->store(std::move(stat)));
  run(app_->state<services::SpeedSchedulerSlot>()->store(std::move(scheduler)));
  run(app_->state<services::TaskMonitorSlot>()->store(std::move(monitor)));

  CapturedLog logs;
  ASSERT_TRUE(start().has_value());
  EXPECT_TRUE(stat_seen.value());
  EXPECT_TRUE(scheduler_seen.value());
  EXPECT_TRUE(monitor_seen.value());
  // The lines are collected in log order and compared as a whole, so an extra line or a swapped
  // pair fails the test. The slots left empty must add none.
  std::vector<std::string> stopped;
  for (const auto& r : logs.with_message("runtime_services: stopped old "))
    stopped.push_back(r.message);
  EXPECT_EQ(stopped, (std::vector<std::string>{"runtime_services: stopped old stat_service",
                                               "runtime_services: stopped old speed_scheduler",
                                               "runtime_services: stopped old task_monitor"}));
}

TEST_F(RuntimeServicesTest, SpawnsTheServicesIntoTheirSlotsAndReplacesThemOnTheNextStart) {
  with_task_service();
  with_runtime_config();
  services::register_service_slots(*app_);
  // The services sleep on a clock that this test never advances, so only stop signals wake them
  // and the log keeps a predictable order.
  auto clock = std::make_shared<ManualClock>();
  app_->emplace<ClockState>(ClockState{clock});
  engine_.on("aria2.getGlobalStat", ScriptedReply::error(1, "not now"));

  CapturedLog logs;
  ASSERT_TRUE(start().has_value());
  EXPECT_TRUE(app_->state<services::StatServiceSlot>()->occupied());
  EXPECT_TRUE(app_->state<services::SpeedSchedulerSlot>()->occupied());
  EXPECT_TRUE(app_->state<services::TaskMonitorSlot>()->occupied());
  EXPECT_TRUE(app_->state<services::EventListenerSlot>()->occupied());
  EXPECT_TRUE(
      logs.contains("runtime_services: spawned stat_service + speed_scheduler + task_monitor + "
                    "bt_peer_blocklist"));
  EXPECT_FALSE(logs.contains("runtime_services: stopped old "));

  // The next start stops the old statistics service before its successor exists.
  ASSERT_TRUE(start().has_value());
  std::vector<std::string> order;
  // The empty text matches every record, so lines from the service and from the start are kept in
  // one sequence.
  for (const auto& r : logs.with_message("")) {
    if (r.message == "stat_service: stopped" ||
        r.message.starts_with("runtime_services: spawned") ||
        r.message.starts_with("runtime_services: stopped old ")) {
      order.push_back(r.message);
    }
  }
  // This guards the indices below. order[0] is the first start's spawn line, so the second start
  // begins at order[1].
  ASSERT_GE(order.size(), 5u);
  // The service's own last line comes before the start's report about it, which shows that the
  // start waited for the task to end and didn't just signal it.
  EXPECT_EQ(order[1], "stat_service: stopped");
  EXPECT_EQ(order[2], "runtime_services: stopped old stat_service");
  EXPECT_EQ(order[3], "runtime_services: stopped old speed_scheduler");
  EXPECT_TRUE(order.back().starts_with("runtime_services: spawned"));

  // An engine stop empties every slot.
  run(services::stop_runtime_services(*app_));
  EXPECT_FALSE(app_->state<services::StatServiceSlot>()->occupied());
  EXPECT_FALSE(app_->state<services::SpeedSchedulerSlot>()->occupied());
  EXPECT_FALSE(app_->state<services::TaskMonitorSlot>()->occupied());
  EXPECT_FALSE(app_->state<services::EventListenerSlot>()->occupied());
  // One line comes from the service the second start replaced, the other from the stop above. That
  // stop waits for the statistics task, so no polling is needed here.
  EXPECT_EQ(logs.with_message("stat_service: stopped").size(), 2u);
}

// A missing task service is not an error: the start succeeds, logs the skip and makes no request,
// not even the session query.
TEST_F(RuntimeServicesTest, WithoutTheTaskServiceNothingIsSentOrSpawned) {
  CapturedLog logs;
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(engine_.request_count(), 0u);
  EXPECT_TRUE(logs.contains_prefix(
      "runtime_services: TaskServiceState not available, skipping service spawn"));
}

TEST_F(RuntimeServicesTest, AnUnreadableConfigFailsTheStart) {
  // A directory where the file belongs makes opening the store fail. It has to be there before the
  // start, which reports the failure.
  std::filesystem::create_directories(shell_->paths().app_data_dir / "system.json");
  with_task_service();
  auto result = start();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), AppError::Kind::Store);
  EXPECT_TRUE(result.error().text().starts_with("Failed to open system.json: "));
}

// The options a running engine refuses must never be synced: the engine
// configuration leaves them out, and the live sync takes the same filter.
class RuntimeServicesEngineTest : public AppTest {
 protected:
  // The engine must be running before its port is written to the preferences and given to the
  // client. Its directory lies in the base class's tmp_, which exists by the time engine_ is
  // built.
  RuntimeServicesEngineTest() : engine_(tmp_.path() / "engine") {
    config::install_config_stores(*app_);
    engine_.start();
    auto store = config::open_store(*app_, config::kConfigStore);
    (*store)->set("preferences", json{{"rpcListenPort", engine_.rpc_port()},
                                      {"rpcSecret", engine_.secret()},
                                      {"speedLimitEnabled", true}});
    install_task_service(*app_);
    run(aria2::update_rpc_client(engine_client(*app_), engine_.rpc_port(), engine_.secret()));
  }

  EngineFixture engine_;
};

TEST_F(RuntimeServicesEngineTest, SyncLeavesOutWhatTheConfigurationFileLeavesOut) {
  struct Case {
    std::string name;
    json system;
  };
  // The two proxy rows differ in letter case and in the scheme's ending, so the filter has to
  // recognise both spellings.
  const Case cases[] = {
      {"socks proxy", {{"all-proxy", "socks5://127.0.0.1:1080"}}},
      {"SOCKS proxy", {{"all-proxy", "SOCKS5h://127.0.0.1:1080"}}},
      {"empty value", {{"timeout", ""}}},
      {"empty download directory", {{"dir", ""}}},
  };
  auto store = config::open_store(*app_, config::kSystemStore);
  for (const auto& [name, system] : cases) {
    SCOPED_TRACE(name);
    (*store)->clear();
    for (const auto& [k, v] : system.items()) (*store)->set(k, v);
    auto result = run(services::runtime_services_start(*app_));
    // An option the engine refuses would fail the sync and with it the start, so success means
    // that it was left out.
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
  }
  // The engine is asked once, after all the cases have run against it, so a value that any of them
  // let through would show here.
  const json option = engine_.result("aria2.getGlobalOption");
  EXPECT_FALSE(option.contains("all-proxy") && !option["all-proxy"].get<std::string>().empty());
  // A missing key reads as "" too, so the timeout must be present and still hold a real value.
  EXPECT_NE(option.value("timeout", std::string()), "");
}

TEST_F(RuntimeServicesEngineTest, SyncStillSendsTheOptionsTheEngineTakes) {
  auto store = config::open_store(*app_, config::kSystemStore);
  (*store)->set("all-proxy", "http://127.0.0.1:3128");
  (*store)->set("max-overall-download-limit", "1M");
  ASSERT_TRUE(run(services::runtime_services_start(*app_)).has_value());
  // The engine answers in its own notation: "1M" comes back as 1024 * 1024 = 1048576, and the
  // proxy address gains a closing slash.
  const json option = engine_.result("aria2.getGlobalOption");
  EXPECT_EQ(option.value("all-proxy", std::string()), "http://127.0.0.1:3128/");
  EXPECT_EQ(option.value("max-overall-download-limit", std::string()), "1048576");
}

}  // namespace
}  // namespace kestrune::testing
