// The port guard with real sockets held on 127.0.0.1 in a narrow range of its own.

#include "services/port_guard/port_guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "app/log.h"
#include "support/captured_log.h"
#include "support/fixtures.h"

namespace kestrune::port_guard {
namespace {

using nlohmann::json;

// --- sockets -----------------------------------------------------------------

// Holds one port on 127.0.0.1 for the test: a TCP listener or a bound UDP socket.
class HeldPort {
 public:
  enum class Proto { Tcp, Udp };
  // Does not throw when the port is taken; the outcome is in held(), which the tests assert before
  // they rely on the conflict. If socket() fails, bind() gets -1 and fails as well, so held() is
  // false.
  HeldPort(Proto proto, std::uint16_t port) {
    fd_ = ::socket(AF_INET, (proto == Proto::Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // The || skips listen() for UDP, which has no listening state; calling it there would fail and
    // make held() false.
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            (proto == Proto::Udp || ::listen(fd_, 4) == 0);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Offsets run from 0 to 11: the tests use 0 to 4 for the configured ports and at most 11 as the
// end of a search range. A test that needs a higher offset has to raise this first.
constexpr std::uint16_t kBlockSize = 12;

// The first port of kBlockSize consecutive ports that are all free for TCP and
// UDP, picked at random so tests running side by side rarely meet. The range
// stays below the kernel's ephemeral ports (32768 and up by default), which the
// loopback connections of other tests take at any moment.
std::uint16_t free_block() {
  std::mt19937 rng(std::random_device{}());
  // The highest port reached is 32000 + 11 = 32011, still below 32768.
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto base = static_cast<std::uint16_t>(pick(rng));
    bool all_free = true;
    // Ports are probed, not reserved, so one can still be taken before the test uses it. Probing
    // stops at the first busy port, and a whole new block is drawn.
    for (std::uint16_t i = 0; i < kBlockSize && all_free; ++i) {
      all_free = tcp_port_free(base + i) && udp_port_free(base + i);
    }
    if (all_free) return base;
  }
  throw std::runtime_error("no free block of ports");
}

// --- fixture -----------------------------------------------------------------

class PortGuardTest : public testing::AppTest {
 protected:
  // googletest builds a new fixture for each test, so each test draws its own block. If none is
  // found, the exception fails the test at construction.
  PortGuardTest() : base_(free_block()) {}

  // Ports base+0..base+4 are the five configured ports; the range is given per test.
  [[nodiscard]] std::uint16_t port(int offset) const {
    return static_cast<std::uint16_t>(base_ + offset);
  }
  [[nodiscard]] json preferences(json extra = json::object()) const {
    json p{{"rpcListenPort", port(0)},
           {"extensionApiPort", port(1)},
           {"listenPort", port(2)},
           {"ed2kListenPort", port(3)},
           {"ed2kUdpListenPort", port(4)}};
    // update() merges the top level only: a key in extra replaces the whole default value.
    // ed2kUdpListenPort can be moved that way, and portConflictRecovery is added as one object.
    p.update(extra);
    return p;
  }
  // Both ends belong to the range, so range(6, 7) offers two ports. It sets no "enabled" key,
  // which leaves recovery at its default, on.
  [[nodiscard]] json range(int first, int last) const {
    return json{{"rangeStart", port(first)}, {"rangeEnd", port(last)}};
  }
  void write_preferences(const json& prefs) {
    // The exact text is kept so that expect_untouched() can compare the file byte for byte; even a
    // rewrite with equal content but other formatting would show.
    config_text_ = json{{"preferences", prefs}}.dump();
    testing::write_file(data_dir() / "config.json", config_text_);
  }
  [[nodiscard]] std::filesystem::path data_dir() const { return shell_->paths().app_data_dir; }
  [[nodiscard]] json stored(const char* file) const {
    const auto path = data_dir() / file;
    // JSON null stands for a file that does not exist, which expect_untouched() uses to check that
    // system.json was not created.
    if (!std::filesystem::exists(path)) return nullptr;
    return json::parse(testing::read_file(path));
  }
  [[nodiscard]] std::vector<json> events(std::string_view name) const {
    std::vector<json> out;
    for (const auto& e : shell_->events_named(name)) out.push_back(e.payload);
    return out;
  }
  [[nodiscard]] std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : log_.records()) {
      if (r.level == log::Level::Warn && r.target == kPortGuardLogTarget) out.push_back(r.message);
    }
    return out;
  }
  // Needs write_preferences() first, because it compares with the text saved there. Failure events
  // are left to the caller, as a run that changes nothing may still report conflicts.
  void expect_untouched() const {
    EXPECT_EQ(testing::read_file(data_dir() / "config.json"), config_text_);
    EXPECT_EQ(stored("system.json"), json(nullptr));
    EXPECT_TRUE(events(kPortAutoSwitchedEvent).empty());
  }

  testing::CapturedLog log_;
  std::uint16_t base_;
  std::string config_text_;
  using P = HeldPort::Proto;
};

TEST_F(PortGuardTest, AllPortsFreeChangesNothing) {
  write_preferences(preferences({{"portConflictRecovery", range(6, 11)}}));
  auto r = reconcile_ports_at_start(*app_);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->empty());
  expect_untouched();
  EXPECT_TRUE(events(kPortAutoSwitchFailedEvent).empty());
}

// A port has to be free for both protocols: UDP alone blocks bt on port 2, and TCP alone blocks
// the first candidate, 6. Port 7 is configured for another kind, so bt ends up on 8.
TEST_F(PortGuardTest, BtHeldForUdpOnlyMovesToLowestFreePortOutsideTheOthers) {
  HeldPort bt_udp(P::Udp, port(2));
  HeldPort first_in_range(P::Tcp, port(6));
  ASSERT_TRUE(bt_udp.held() && first_in_range.held());
  // ed2kUdp is configured on port 7, so the search must skip it too.
  write_preferences(
      preferences({{"ed2kUdpListenPort", port(7)},
                   {"autoChangeConflictingPorts", false},
                   {"portConflictRecovery",
                    json{{"enabled", true}, {"rangeStart", port(6)}, {"rangeEnd", port(11)}}},
                   {"theme", "dark"}}));
  auto r = reconcile_ports_at_start(*app_);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const std::vector<PortSwitch> expected{{PortKind::Bt, port(2), port(8)}};
  EXPECT_EQ(*r, expected);

  const json prefs = stored("config.json")["preferences"];
  EXPECT_EQ(prefs["listenPort"], port(8));
  EXPECT_EQ(prefs["rpcListenPort"], port(0));
  EXPECT_EQ(prefs["ed2kUdpListenPort"], port(7));
  // The new "enabled" switch was on and the old one off; saving brings the old one in line with
  // it.
  EXPECT_EQ(prefs["autoChangeConflictingPorts"], true);
  EXPECT_EQ(prefs["theme"], "dark");
  const json system = stored("system.json");
  // system.json takes the ports as text, including those that did not move, and has no entry for
  // the extension API port.
  EXPECT_EQ(system["listen-port"], std::to_string(port(8)));
  EXPECT_EQ(system["rpc-listen-port"], std::to_string(port(0)));
  EXPECT_EQ(system["ed2k-udp-listen-port"], std::to_string(port(7)));
  EXPECT_FALSE(system.contains("extension-api-port"));

  const auto switched = events(kPortAutoSwitchedEvent);
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0],
            (json::array({json{{"kind", "bt"}, {"oldPort", port(2)}, {"newPort", port(8)}}})));
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{
                "port_guard:auto-switched ports=[PortSwitch { kind: Bt, old_port: " +
                std::to_string(port(2)) + ", new_port: " + std::to_string(port(8)) + " }]"}));
}

TEST_F(PortGuardTest, RpcHeldForTcpMovesAndUnusedEd2kPortsAreLeftAlone) {
  HeldPort rpc_tcp(P::Tcp, port(0));
  ASSERT_TRUE(rpc_tcp.held());
  // Zero marks an ED2K port as unused, as a number or as text. Neither is moved, and config.json
  // ends up with the number 0 in both cases, while system.json gets "0".
  write_preferences(preferences(
      {{"ed2kListenPort", 0}, {"ed2kUdpListenPort", "0"}, {"portConflictRecovery", range(6, 11)}}));
  auto r = reconcile_ports_at_start(*app_);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (PortSwitch{PortKind::Rpc, port(0), port(6)}));
  const json prefs = stored("config.json")["preferences"];
  EXPECT_EQ(prefs["rpcListenPort"], port(6));
  EXPECT_EQ(prefs["ed2kListenPort"], 0);
  EXPECT_EQ(prefs["ed2kUdpListenPort"], 0);
  EXPECT_EQ(stored("system.json")["ed2k-listen-port"], "0");
}

// The port is busy, yet the run at start leaves it where it is. The run after a conflict does move
// it when asked to, as a later test shows.
TEST_F(PortGuardTest, ExtensionApiPortIsNotTestedAtStart) {
  HeldPort api(P::Tcp, port(1));
  ASSERT_TRUE(api.held());
  write_preferences(preferences({{"portConflictRecovery", range(6, 11)}}));
  auto r = reconcile_ports_at_start(*app_);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  expect_untouched();
}

TEST_F(PortGuardTest, DisabledRecoveryReportsEachConflictAndWritesNothing) {
  HeldPort rpc_tcp(P::Tcp, port(0));
  HeldPort ed2k_udp(P::Udp, port(4));
  ASSERT_TRUE(rpc_tcp.held() && ed2k_udp.held());
  // Without portConflictRecovery the old switch decides. The call still succeeds with an empty
  // list, and the conflicts are reported through events, rpc before ed2kUdp.
  write_preferences(preferences({{"autoChangeConflictingPorts", false}}));
  auto r = reconcile_ports_at_start(*app_);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->empty());
  expect_untouched();
  EXPECT_EQ(
      events(kPortAutoSwitchFailedEvent),
      (std::vector<json>{
          json{{"kind", "rpc"}, {"port", port(0)}, {"reason", "disabled"}, {"source", "startup"}},
          json{{"kind", "ed2kUdp"},
               {"port", port(4)},
               {"reason", "disabled"},
               {"source", "startup"}}}));
  EXPECT_EQ(warnings().front(),
            "port_guard:auto-switch failed=PortSwitchFailure { kind: Rpc, port: " +
                std::to_string(port(0)) + ", reason: Disabled, source: Startup }");
}

TEST_F(PortGuardTest, PerKindFlagKeepsThatPortWhileOthersMove) {
  HeldPort rpc_tcp(P::Tcp, port(0));
  HeldPort bt_tcp(P::Tcp, port(2));
  ASSERT_TRUE(rpc_tcp.held() && bt_tcp.held());
  json recovery = range(6, 11);
  recovery["bt"] = false;
  recovery["rpc"] = "false";  // only the JSON boolean false turns a kind off
  write_preferences(preferences({{"portConflictRecovery", recovery}}));
  auto r = reconcile_ports_at_start(*app_);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector<PortSwitch>{{PortKind::Rpc, port(0), port(6)}}));
  const auto failed = events(kPortAutoSwitchFailedEvent);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["kind"], "bt");
  EXPECT_EQ(stored("config.json")["preferences"]["listenPort"], port(2));
}

// rpc would take port 6. Port 7 is held for UDP and 6 is already promised, so bt finds nothing and
// the whole run fails. The switch for rpc must not be saved on its own, which expect_untouched()
// checks.
TEST_F(PortGuardTest, NoFreePortFailsAndDropsEarlierSwitches) {
  HeldPort rpc_tcp(P::Tcp, port(0));
  HeldPort bt_tcp(P::Tcp, port(2));
  HeldPort last_in_range(P::Udp, port(7));
  ASSERT_TRUE(rpc_tcp.held() && bt_tcp.held() && last_in_range.held());
  write_preferences(preferences({{"portConflictRecovery", range(6, 7)}}));
  auto r = reconcile_ports_at_start(*app_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AppError::engine("No available port for Bt"));
  expect_untouched();
  EXPECT_EQ(events(kPortAutoSwitchFailedEvent),
            (std::vector<json>{json{{"kind", "bt"},
                                    {"port", port(2)},
                                    {"reason", "noAvailablePort"},
                                    {"source", "startup"}}}));
}

TEST_F(PortGuardTest, AfterConflictTestsOnlyTheGivenKindsInOrder) {
  HeldPort rpc_tcp(P::Tcp, port(0));  // held, but not asked about
  HeldPort api_tcp(P::Tcp, port(1));
  HeldPort bt_tcp(P::Tcp, port(2));
  HeldPort ed2k_tcp(P::Tcp, port(3));
  ASSERT_TRUE(rpc_tcp.held() && api_tcp.held() && bt_tcp.held() && ed2k_tcp.held());
  write_preferences(preferences({{"portConflictRecovery", range(6, 11)}}));
  // New ports are handed out in the order of this list: Ed2k gets 6, Bt 7 and ExtensionApi 8. Each
  // new port has to be barred from the next search, since nothing is bound to it yet and a probe
  // would still find it free.
  const std::array<PortKind, 3> kinds{PortKind::Ed2k, PortKind::Bt, PortKind::ExtensionApi};
  auto r = reconcile_ports_after_conflict(*app_, kinds);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector<PortSwitch>{{PortKind::Ed2k, port(3), port(6)},
                                         {PortKind::Bt, port(2), port(7)},
                                         {PortKind::ExtensionApi, port(1), port(8)}}));
  const json prefs = stored("config.json")["preferences"];
  EXPECT_EQ(prefs["rpcListenPort"], port(0));
  EXPECT_EQ(prefs["extensionApiPort"], port(8));
  EXPECT_EQ(events(kPortAutoSwitchedEvent).at(0).size(), 3u);
}

TEST_F(PortGuardTest, AfterConflictFailuresNameTheRuntimeSource) {
  HeldPort bt_tcp(P::Tcp, port(2));
  ASSERT_TRUE(bt_tcp.held());
  // Recovery is off, and bt_tcp holds the only busy port. Ed2k is asked about too but its port is
  // free, so a single event is expected.
  write_preferences(preferences({{"portConflictRecovery", json{{"enabled", false}}}}));
  const std::array<PortKind, 2> kinds{PortKind::Bt, PortKind::Ed2k};
  auto r = reconcile_ports_after_conflict(*app_, kinds);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(
      events(kPortAutoSwitchFailedEvent),
      (std::vector<json>{json{
          {"kind", "bt"}, {"port", port(2)}, {"reason", "disabled"}, {"source", "btRuntime"}}}));
}

TEST_F(PortGuardTest, UnreadableConfigFailsBeforeAnyTest) {
  // A directory in place of the file makes opening it fail even when the tests run as root, where
  // taking away read permission would not.
  std::filesystem::create_directories(data_dir() / "config.json");
  auto r = reconcile_ports_at_start(*app_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Store);
  EXPECT_TRUE(r.error().text().starts_with("Failed to open config.json: ")) << r.error().text();
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(PortGuardTest, SearchSkipsExcludedHeldAndSkippedPorts) {
  HeldPort tcp(P::Tcp, port(0));
  HeldPort udp(P::Udp, port(1));
  ASSERT_TRUE(tcp.held() && udp.held());
  EXPECT_FALSE(tcp_port_free(port(0)));
  EXPECT_TRUE(udp_port_free(port(0)));
  EXPECT_TRUE(tcp_port_free(port(1)));
  EXPECT_FALSE(udp_port_free(port(1)));

  PortConflictPolicy policy;
  policy.range_start = port(0);
  policy.range_end = port(5);
  // From the bottom, 0 is held for TCP, 1 is held for UDP and 2 is in the excluded set, so the
  // answer is 3. The last argument of find_free_port_except bars one more port: with 3 barred the
  // answer is 4, and a range ending at 2 has nothing left.
  EXPECT_EQ(find_free_port(policy, {port(2)}), port(3));
  EXPECT_EQ(find_free_port_except(port(0), port(5), {port(2)}, port(3)), port(4));
  EXPECT_EQ(find_free_port_except(port(0), port(2), {port(2)}, port(3)), std::nullopt);
  policy.range_end = static_cast<std::uint16_t>(policy.range_start - 1);
  EXPECT_EQ(find_free_port(policy, {}), std::nullopt);
}

TEST(PortConflictPolicyTest, ReadsRangeAndSwitchesWithTheirFallbacks) {
  struct Row {
    const char* name;
    json preferences;
    PortConflictPolicy expected;
  };
  const PortConflictPolicy defaults;
  // Each changed row starts from a fresh default policy and names only the fields it is about; any
  // other field that differs then shows up in the full comparison.
  auto with = [](auto change) {
    PortConflictPolicy p;
    change(p);
    return p;
  };
  // Bad values fall back instead of failing. A start of 80 is raised to 1024 and the end 2000
  // stays; 30000 to 29999 drops both ends; 70000 does not fit a port. An rpc value of 0 is not the
  // boolean false, so rpc stays on.
  const std::vector<Row> rows = {
      {"nothing set", json::object(), defaults},
      {"preferences not an object", json::array(), defaults},
      {"recovery not an object", json{{"portConflictRecovery", 5}}, defaults},
      {"old switch off", json{{"autoChangeConflictingPorts", false}},
       with([](auto& p) { p.enabled = false; })},
      {"old switch not a boolean", json{{"autoChangeConflictingPorts", "false"}}, defaults},
      {"new switch wins",
       json{{"autoChangeConflictingPorts", false}, {"portConflictRecovery", {{"enabled", true}}}},
       defaults},
      {"new switch off", json{{"portConflictRecovery", {{"enabled", false}}}},
       with([](auto& p) { p.enabled = false; })},
      {"low start is raised",
       json{{"portConflictRecovery", {{"rangeStart", 80}, {"rangeEnd", 2000}}}}, with([](auto& p) {
         p.range_start = 1024;
         p.range_end = 2000;
       })},
      {"end below start falls back",
       json{{"portConflictRecovery", {{"rangeStart", 30000}, {"rangeEnd", 29999}}}}, defaults},
      {"start as text with a plus", json{{"portConflictRecovery", {{"rangeStart", "+29500"}}}},
       with([](auto& p) { p.range_start = 29500; })},
      {"start out of range", json{{"portConflictRecovery", {{"rangeStart", 70000}}}}, defaults},
      {"kind switches",
       json{{"portConflictRecovery", {{"ed2k", false}, {"ed2kUdp", false}, {"rpc", 0}}}},
       with([](auto& p) {
         p.ed2k = false;
         p.ed2k_udp = false;
       })},
  };
  for (const auto& [name, prefs, expected] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_port_conflict_policy(prefs), expected);
  }
}

TEST(PortPreferenceTest, PortValuesOutsideTheRuleGiveTheDefault) {
  // 70000 is above 65535. Cut to 16 bits it would become 4464, so the range must be checked before
  // narrowing.
  EXPECT_EQ(read_port_preference(json{{"listenPort", 70000}}, PortKind::Bt), 29120);
  EXPECT_EQ(read_port_preference(json{{"listenPort", "70000"}}, PortKind::Bt), 29120);
  EXPECT_EQ(read_port_preference(json{{"listenPort", "+6881"}}, PortKind::Bt), 6881);
  EXPECT_EQ(read_port_preference(json::object(), PortKind::Ed2kUdp), 29150);
  // A stored 0 is a valid value here and stays 0; it is not treated like a missing one.
  EXPECT_EQ(read_port_preference(json{{"extensionApiPort", 0}}, PortKind::ExtensionApi), 0);
}

TEST(PortSwitchFormTest, JsonAndLogForms) {
  // The braces fill the fields by position: kind, old port, new port. The failure form below
  // starts with the port instead, so reordering a struct's fields changes what these lines mean.
  EXPECT_EQ(port_switch_json({PortKind::Ed2kUdp, 1, 2}),
            (json{{"kind", "ed2kUdp"}, {"oldPort", 1}, {"newPort", 2}}));
  EXPECT_EQ(
      port_switch_failure_json({5, PortKind::ExtensionApi, PortSwitchFailureReason::BindFailed,
                                PortSwitchSource::ExtensionApi}),
      (json{{"kind", "extensionApi"},
            {"port", 5},
            {"reason", "bindFailed"},
            {"source", "extensionApi"}}));
  EXPECT_EQ(
      debug_text(std::vector<PortSwitch>{{PortKind::Rpc, 1, 2}, {PortKind::Ed2k, 3, 4}}),
      "[PortSwitch { kind: Rpc, old_port: 1, new_port: 2 }, PortSwitch { kind: Ed2k, old_port: 3, "
      "new_port: 4 }]");
  EXPECT_EQ(debug_text(std::vector<PortSwitch>{}), "[]");
}

}  // namespace
}  // namespace kestrune::port_guard
