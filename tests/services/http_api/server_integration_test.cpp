// The local HTTP API's life cycle on real sockets: start, rebind, the port
// fall-back through the port-conflict range with its events, remote access
// without a secret, the restart command, the stop deadline and the exit step.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "services/config/store.h"
#include "services/http_api/http_test_client.h"
#include "services/http_api/server.h"
#include "services/port_guard/port_guard.h"
#include "startup/exit.h"
#include "support/captured_log.h"
#include "support/command_calls.h"
#include "support/eventually.h"
#include "support/fixtures.h"

namespace kestrune::http_api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::http_call;
using testing::RawConnection;
using Clock = std::chrono::steady_clock;

// The tests bind up to base_ + 8, and the conflict range given to the server ends at base_ + 11,
// so a block shorter than nine would send tests to ports that were not probed.
constexpr std::uint16_t kBlockSize = 12;

// kBlockSize consecutive ports free for TCP and UDP, below the ephemeral range.
std::uint16_t free_block() {
  // A random start makes it unlikely that test processes running side by side settle on the same
  // block. The ports are probed, not reserved, so nothing holds them once this returns.
  std::mt19937 rng(std::random_device{}());
  // The highest start, 32000, gives a last port of 32011, still below 32768, where Linux begins
  // its ephemeral range by default.
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto base = static_cast<std::uint16_t>(pick(rng));
    bool all_free = true;
    for (std::uint16_t i = 0; i < kBlockSize && all_free; ++i) {
      all_free = port_guard::tcp_port_free(base + i) && port_guard::udp_port_free(base + i);
    }
    if (all_free) return base;
  }
  throw std::runtime_error("no free block of ports");
}

// Gives each test its own block of ports and an app whose preferences point into it. The tests
// start servers themselves; the fixture makes sure that one still running is stopped.
class HttpApiServerTest : public testing::AppTest {
 protected:
  HttpApiServerTest() {
    state_ = &app_->emplace<HttpApiState>();
    // The stop test measures against this second: an idle client must not use it up, a hung one
    // must.
    state_->limits.stop_deadline = 1s;
    base_ = free_block();
    set_preferences(base_preferences());
  }
  // Runs before the base class takes app_ down. Some tests have stopped the server by then, so the
  // stop also has to cope with finding none.
  ~HttpApiServerTest() override { run(stop_http_api_on_exit(*app_)); }

  json base_preferences() const {
    // With base_ 20000 the configured ports are 20000 to 20004 and the conflict range is 20000 to
    // 20011, so the first port a fall-back can take is 20005. No secret is set, which the remote
    // access test relies on.
    return {
        {"extensionApiPort", base_},
        {"rpcListenPort", base_ + 1},
        {"listenPort", base_ + 2},
        {"ed2kListenPort", base_ + 3},
        {"ed2kUdpListenPort", base_ + 4},
        {"portConflictRecovery", {{"rangeStart", base_}, {"rangeEnd", base_ + kBlockSize - 1}}}};
  }
  void set_preferences(json preferences) {
    auto store = config::open_store(*app_, config::kConfigStore);
    ASSERT_TRUE(store.has_value()) << store.error();
    (*store)->set("preferences", std::move(preferences));
  }
  json preferences() {
    auto store = config::open_store(*app_, config::kConfigStore);
    // Opens the store anew, so a test sees what the server wrote to it. A missing key comes back
    // as JSON null.
    return (*store)->get("preferences").value_or(json());
  }
  std::optional<HttpApiServerHandle> running() {
    // The handle is returned by value and the lock released on return, so callers get a snapshot
    // and must call again after a start or stop.
    auto guard = state_->lock.blocking_lock();
    return state_->server;
  }

  HttpApiState* state_ = nullptr;
  std::uint16_t base_ = 0;
};

TEST_F(HttpApiServerTest, StartServesAndARestartStopsTheOldServerFirst) {
  testing::CapturedLog logs;
  auto first = run(http_api_start(*app_, base_));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(*first, base_);
  EXPECT_EQ(http_call(base_, "GET", "/ping").status, 200u);
  EXPECT_TRUE(logs.contains(fmt::format("http_api: listening on 127.0.0.1:{}", base_)));

  // The same port can be bound again only after the old listener has let go of it, so success here
  // depends on the stop coming first.
  auto again = run(http_api_start(*app_, base_));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, base_);
  EXPECT_TRUE(logs.contains(
      fmt::format("http_api: stopping server on port {} for rebind to {}", base_, base_)));
  EXPECT_EQ(http_call(base_, "GET", "/ping").status, 200u);
  ASSERT_TRUE(running().has_value());
  EXPECT_FALSE(running()->remote);
}

TEST_F(HttpApiServerTest, ATakenPortMovesToTheFirstFreePortOfTheRange) {
  // Another program listens on the wanted port.
  asio::io_context io;
  asio::ip::tcp::acceptor other(io, {asio::ip::make_address("127.0.0.1"), base_});
  testing::CapturedLog logs;
  auto started = run(http_api_start(*app_, base_));
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  // base_+1..+4 are the other configured ports; base_ is the requested one.
  EXPECT_EQ(*started, base_ + 5);
  EXPECT_EQ(running()->port, base_ + 5);
  EXPECT_EQ(http_call(base_ + 5, "GET", "/ping").status, 200u);
  // The port actually taken is stored as the new setting, so the preferences and the running
  // server agree.
  EXPECT_EQ(preferences()["extensionApiPort"], base_ + 5);
  EXPECT_FALSE(logs.messages(fmt::format("http_api: bind failed on port {}: ", base_)).empty());
  const auto switched = shell_->events_named("port-auto-switched");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0].payload,
            json::array({{{"kind", "extensionApi"}, {"oldPort", base_}, {"newPort", base_ + 5}}}));
  EXPECT_TRUE(shell_->events_named("port-auto-switch-failed").empty());
}

TEST_F(HttpApiServerTest, WithSwitchingOffATakenPortFailsAndNoServerRuns) {
  // With a server already up, the first pass below shows that a rebind which fails leaves none
  // running, not the old one.
  ASSERT_TRUE(run(http_api_start(*app_, base_)).has_value());
  asio::io_context io;
  asio::ip::tcp::acceptor other(
      io, {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(base_ + 6)});
  for (const json& off : {json{{"autoChangeConflictingPorts", false}},
                          json{{"portConflictRecovery", {{"extensionApi", false}}}}}) {
    SCOPED_TRACE(off.dump());
    json prefs = base_preferences();
    // update() replaces top-level keys whole. The second row therefore drops rangeStart and
    // rangeEnd along with the rest of portConflictRecovery, and leaves autoChangeConflictingPorts
    // unset because prefs is built afresh.
    prefs.update(off);
    set_preferences(prefs);
    auto started = run(http_api_start(*app_, base_ + 6));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(),
              AppError::io(fmt::format("Failed to bind HTTP API on port {}", base_ + 6)));
    EXPECT_FALSE(running().has_value());  // the old server was stopped first
    const auto failed = shell_->events_named("port-auto-switch-failed");
    ASSERT_FALSE(failed.empty());
    // Events pile up over both passes, so the newest is the one that belongs to this pass.
    EXPECT_EQ(failed.back().payload, (json{{"kind", "extensionApi"},
                                           {"port", base_ + 6},
                                           {"reason", "disabled"},
                                           {"source", "extensionApi"}}));
  }
  EXPECT_TRUE(shell_->events_named("port-auto-switched").empty());
}

TEST_F(HttpApiServerTest, RemoteAccessWithoutASecretStaysOnLoopback) {
  json prefs = base_preferences();
  prefs["allowRemoteAccess"] = true;
  set_preferences(prefs);
  testing::CapturedLog logs;
  auto started = run(http_api_start(*app_, base_));
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  ASSERT_TRUE(running().has_value());
  EXPECT_FALSE(running()->remote);
  EXPECT_TRUE(logs.contains(fmt::format("http_api: listening on 127.0.0.1:{}", base_)));
  const auto refused = shell_->events_named(kRemoteAccessRefusedEvent);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].payload, (json{{"port", base_}, {"reason", "missingSecret"}}));
  // The string "true" is no permission at all.
  prefs["allowRemoteAccess"] = "true";
  set_preferences(prefs);
  EXPECT_FALSE(allow_remote_access(*app_));
}

TEST_F(HttpApiServerTest, SettingsReaders) {
  // A number or a string of digits with an optional plus sign is taken. A trailing space, a minus
  // sign, 65536 (one above the 16-bit range), an empty string and null fall back to 29110.
  const std::vector<std::pair<json, std::uint16_t>> rows{
      {json(29500), 29500},   {json("+29501"), 29501}, {json("29502 "), 29110}, {json("-1"), 29110},
      {json("65536"), 29110}, {json(""), 29110},       {json(nullptr), 29110}};
  for (const auto& [value, port] : rows) {
    SCOPED_TRACE(value.dump());
    set_preferences({{"extensionApiPort", value}});
    EXPECT_EQ(extension_api_port(*app_), port);
  }
  set_preferences({{"allowRemoteAccess", true}});
  EXPECT_TRUE(allow_remote_access(*app_));
  // No secret is stored at this point, yet both readers say yes: they report the setting, and
  // holding back for want of a secret happens at the start.
  EXPECT_TRUE(run(http_api_allow_remote(*app_)));
}

TEST_F(HttpApiServerTest, RestartCommandWithPortZeroReportsAndKeepsTheBoundPort) {
  commands::CommandTable table;
  commands::register_all_commands(table);
  // Port 0 lets the system choose, so the reply has to carry the port really bound and cannot echo
  // the argument.
  const json port = testing::call_command_ok(*app_, table, "restart_http_api", {{"port", 0}});
  ASSERT_TRUE(port.is_number_unsigned());
  const auto bound = port.get<std::uint16_t>();
  EXPECT_NE(bound, 0);
  ASSERT_TRUE(running().has_value());
  EXPECT_EQ(running()->port, bound);
  EXPECT_EQ(http_call(bound, "GET", "/ping").status, 200u);
  const json refused =
      testing::call_command_err(*app_, table, "restart_http_api", {{"port", 70000}});
  EXPECT_TRUE(refused.is_string());
  EXPECT_EQ(running()->port, bound);  // a refused argument changes nothing
}

TEST_F(HttpApiServerTest, AStopEndsIdleClientsAtOnceAndHungOnesAtTheDeadline) {
  ASSERT_TRUE(run(http_api_start(*app_, base_)).has_value());
  // An idle keep-alive client.
  RawConnection idle(base_);
  ASSERT_TRUE(idle.send(testing::request_text("GET", "/ping", base_, {}, {}, false)));
  // Reading the whole reply first puts the connection between two requests, which is the idle
  // state the stop may cut off immediately.
  ASSERT_TRUE(idle.read_reply(5s).has_value());
  auto t0 = Clock::now();
  run(stop_http_api_on_exit(*app_));
  // Without waiting for the deadline that a hung client runs into (below); the
  // margin is for a loaded machine.
  EXPECT_LT(Clock::now() - t0, 900ms);
  EXPECT_TRUE(idle.closed_within(2s));

  // A client stuck half-way through its request head.
  ASSERT_TRUE(run(http_api_start(*app_, base_)).has_value());
  RawConnection hung(base_);
  // The blank line that ends a request head is missing, so the server goes on waiting for more.
  ASSERT_TRUE(hung.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  std::this_thread::sleep_for(100ms);  // let the server start reading it
  t0 = Clock::now();
  run(stop_http_api_on_exit(*app_));
  const auto took = Clock::now() - t0;
  // The deadline is 1s: the lower bound shows that the hung client is given its time, the upper
  // one that the stop does not wait much longer.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(hung.closed_within(2s));
  EXPECT_FALSE(running().has_value());
  EXPECT_FALSE(RawConnection(base_).connected());
}

TEST_F(HttpApiServerTest, IdleAndSlowClientsNeverCrowdOutOthers) {
  state_->limits.max_connections = 8;
  // The clients here share one address, so this bound of 6 is reached before the total of 8.
  state_->limits.max_connections_per_peer = 6;
  state_->limits.read_deadline = 500ms;
  ASSERT_TRUE(run(http_api_start(*app_, base_)).has_value());
  // Far more connections than the bounds allow, none of which ever sends a byte.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawConnection>(base_));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Others are served all the same, and the oldest idle connections made room.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(http_call(base_, "GET", "/ping").status, 200u);
  EXPECT_TRUE(idle.front()->closed_within(5s));
  EXPECT_TRUE(testing::eventually([&] { return running()->server->connection_count() <= 6u; }, 5s));

  // A client that sends its request head slowly is closed at the read
  // deadline, while the others go on being served.
  RawConnection slow(base_);
  ASSERT_TRUE(slow.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_EQ(http_call(base_, "GET", "/ping").status, 200u);
  EXPECT_TRUE(slow.closed_within(5s));
  EXPECT_EQ(http_call(base_, "GET", "/ping").status, 200u);
}

TEST_F(HttpApiServerTest, TheExitStepStopsTheServerWithin500Milliseconds) {
  ASSERT_TRUE(run(http_api_start(*app_, base_)).has_value());
  RawConnection hung(base_);
  ASSERT_TRUE(hung.send("GET /ping HTTP/1.1\r\n"));
  std::this_thread::sleep_for(100ms);
  testing::CapturedLog logs;
  const auto t0 = Clock::now();
  // The fixture's stop deadline is 1s, so ending in under 800ms shows that the exit step applies a
  // shorter bound of its own. The allowance above 500ms is for a loaded machine.
  run_exit_sequence(*app_, ExitSteps::program_defaults());
  EXPECT_LT(Clock::now() - t0, 800ms);
  EXPECT_TRUE(logs.contains("http_api: stopped"));
  EXPECT_FALSE(running().has_value());
  EXPECT_FALSE(RawConnection(base_).connected());
}

TEST_F(HttpApiServerTest, AfterAnEngineStartTheServerRestartsOnlyWhenItsSettingsChanged) {
  testing::CapturedLog logs;
  run(sync_http_api_after_engine_start(*app_));
  ASSERT_TRUE(running().has_value());
  EXPECT_EQ(running()->port, base_);
  EXPECT_TRUE(logs.contains(fmt::format("runtime_services: HTTP API listening on port {}", base_)));
  // The port is the same whether or not the server was restarted, so the server object itself is
  // kept for comparison.
  const auto first = running()->server;

  run(sync_http_api_after_engine_start(*app_));
  EXPECT_EQ(running()->server, first);  // unchanged settings leave it alone

  json prefs = base_preferences();
  prefs["extensionApiPort"] = base_ + 7;
  set_preferences(prefs);
  run(sync_http_api_after_engine_start(*app_));
  EXPECT_EQ(running()->port, base_ + 7);
  EXPECT_NE(running()->server, first);

  // A port that cannot be had, with switching off: logged and announced.
  asio::io_context io;
  asio::ip::tcp::acceptor other(
      io, {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(base_ + 8)});
  prefs["extensionApiPort"] = base_ + 8;
  prefs["autoChangeConflictingPorts"] = false;
  set_preferences(prefs);
  run(sync_http_api_after_engine_start(*app_));
  EXPECT_FALSE(running().has_value());
  EXPECT_FALSE(
      logs.messages(fmt::format("runtime_services: HTTP API bind failed on port {}: ", base_ + 8))
          .empty());
  const auto failed = shell_->events_named("port-auto-switch-failed");
  ASSERT_FALSE(failed.empty());
  // A direct start with switching off reports reason disabled and source extensionApi; on this
  // path the newest event says bindFailed and startup.
  EXPECT_EQ(failed.back().payload, (json{{"kind", "extensionApi"},
                                         {"port", base_ + 8},
                                         {"reason", "bindFailed"},
                                         {"source", "startup"}}));
}

}  // namespace
}  // namespace kestrune::http_api
