// UPnP port mapping through miniupnpc against a fake gateway on loopback,
// reached by its description URL (no multicast leaves the machine).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "services/upnp/mapping.h"
#include "support/captured_log.h"
#include "support/command_calls.h"
#include "support/eventually.h"
#include "support/fake_igd.h"
#include "support/fixtures.h"

namespace kestrune::upnp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Fixture that wires the app's UPnP state to the fake gateway. igd_ and table_ are constructed
// before the constructor body runs, which needs both of them.
class UpnpTest : public testing::AppTest {
 protected:
  UpnpTest() {
    UpnpEnvironment env;
    // Copied into the lambda below, so the client factory holds no reference to the fixture.
    const std::string url = igd_.description_url();
    env.make_client = [url] { return make_miniupnpc_client(url); };
    // Short enough that tests can watch renewals, or their absence, within half a second.
    env.renewal_period = 100ms;
    app_->emplace<UpnpState>(std::move(env));
    commands::register_all_commands(table_);
  }
  // Dereferences without a check; this holds because the constructor emplaced the state.
  UpnpState& state() { return *app_->state<UpnpState>(); }
  // Goes through the command table rather than calling the service, so argument decoding and the
  // JSON reply are exercised too.
  json start(json args) {
    return testing::call_command_ok(*app_, table_, "start_upnp_mapping", std::move(args));
  }
  json status() {
    return testing::call_command_ok(*app_, table_, "get_upnp_status", json::object());
  }

  testing::FakeIgd igd_;
  commands::CommandTable table_;
};

TEST_F(UpnpTest, MapsBothPortsRenewsAndRemovesThem) {
  testing::CapturedLog log;
  const json reply = start({{"ed2kPort", 29140}, {"ed2kUdpPort", 29141}});
  EXPECT_EQ(reply, json::parse(R"({"success":true,"externalIp":"203.0.113.7","errors":[],
      "mappedPorts":[{"externalPort":29140,"internalPort":29140,"protocol":"TCP"},
                     {"externalPort":29141,"internalPort":29141,"protocol":"UDP"}]})"));
  EXPECT_TRUE(log.contains("upnp:start ed2k_port=Some(29140) ed2k_udp_port=Some(29141)"));
  EXPECT_TRUE(log.contains(R"(upnp:mapped ports=["29140->29140:TCP", "29141->29141:UDP"])"));
  // Two calls come from the start itself, one per port. The wait for six below therefore needs two
  // renewal rounds of two calls each.
  const auto adds = igd_.calls("AddPortMapping");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0].args.at("NewLeaseDuration"), "3600");
  EXPECT_EQ(adds[0].args.at("NewPortMappingDescription"), "Kestrune");
  EXPECT_EQ(adds[0].args.at("NewInternalClient"), "127.0.0.1");
  EXPECT_EQ(status(), json::parse(R"({"active":true,"ports":[
      {"externalPort":29140,"internalPort":29140,"protocol":"TCP"},
      {"externalPort":29141,"internalPort":29141,"protocol":"UDP"}]})"));

  // The renewal task maps them again every period.
  EXPECT_TRUE(testing::eventually([&] { return igd_.calls("AddPortMapping").size() >= 6; }));

  EXPECT_EQ(testing::call_command_ok(*app_, table_, "stop_upnp_mapping", json::object()),
            json(nullptr));
  // The gateway's own table is checked as well as the app's status, so merely forgetting the ports
  // locally would not pass.
  EXPECT_TRUE(igd_.mappings().empty());
  EXPECT_TRUE(log.contains(R"(upnp:unmapped ports=["29140->29140:TCP", "29141->29141:UDP"])"));
  EXPECT_EQ(status(), json::parse(R"({"active":false,"ports":[]})"));
  // The renewal task is aborted: no more AddPortMapping after a quiet period.
  const auto after_stop = igd_.calls("AddPortMapping").size();
  // One extra call is tolerated, for a renewal already under way when the count was taken. A live
  // task would add two calls per 100 ms, about ten in this wait.
  EXPECT_FALSE(testing::eventually(
      [&] { return igd_.calls("AddPortMapping").size() > after_stop + 1; }, 500ms));
}

TEST_F(UpnpTest, StartTwiceRemovesTheFirstMappingsFirst) {
  start({{"ed2kPort", 29140}});
  // Installed after the first start, so the lines it holds belong to the second one.
  testing::CapturedLog log;
  start({{"ed2kPort", 29140}});
  EXPECT_TRUE(log.contains(R"(upnp:unmapped ports=["29140->29140:TCP"])"));
  // The single delete is the second start clearing the first one's mapping; the re-added port then
  // leaves one entry.
  EXPECT_EQ(igd_.calls("DeletePortMapping").size(), 1u);
  EXPECT_EQ(igd_.mappings().size(), 1u);
}

TEST_F(UpnpTest, PartialFailureAndPermanentLeaseFallback) {
  // The two settings hit different ports: UDP is refused outright, while TCP gets through once it
  // asks for a permanent lease.
  igd_.refuse_protocol("UDP");
  igd_.only_permanent_leases();
  testing::CapturedLog log;
  const json reply = start({{"ed2kPort", 29140}, {"ed2kUdpPort", 29141}});
  // One mapped port is enough for the command to succeed; the failed one is reported in errors
  // instead.
  EXPECT_EQ(reply["mappedPorts"].size(), 1u);
  ASSERT_EQ(reply["errors"].size(), 1u);
  EXPECT_TRUE(reply["errors"][0].get<std::string>().starts_with(
      "UPnP map external port 29141 to internal port 29141 (UDP) failed: UPnP error 718"))
      << reply["errors"][0];
  EXPECT_TRUE(
      log.contains("upnp:retry-permanent-lease external_port=29140 internal_port=29140 proto=TCP"));
  EXPECT_EQ(log.messages("upnp:map-failed port=29141 proto=UDP err=").size(), 1u);
  // The gateway keys mappings as port/protocol and stores the lease duration, where 0 means
  // permanent.
  EXPECT_EQ(igd_.mappings().at("29140/TCP"), "0");
  // A permanent mapping is not renewed.
  const auto adds = igd_.calls("AddPortMapping").size();
  // 400 ms covers four renewal periods, so a renewed mapping would show up here.
  EXPECT_FALSE(
      testing::eventually([&] { return igd_.calls("AddPortMapping").size() > adds; }, 400ms));
}

// With no port mapped at all, the reply turns from a success with errors into a command error.
TEST_F(UpnpTest, EveryMappingRefusedIsAnUpnpError) {
  igd_.refuse_protocol("TCP");
  igd_.refuse_protocol("UDP");
  const json error = testing::call_command_err(*app_, table_, "start_upnp_mapping",
                                               {{"ed2kPort", 1}, {"ed2kUdpPort", 2}});
  const std::string text = error.at("Upnp");
  EXPECT_NE(text.find("(TCP) failed: "), std::string::npos);
  // The failures are joined into one text: the separator comes right before the message for port
  // 2, after the TCP one.
  EXPECT_NE(text.find("; UPnP map external port 2"), std::string::npos);
  EXPECT_EQ(status()["active"], false);
}

TEST_F(UpnpTest, NoPortsOrZeroPortsMapNothing) {
  // Leaves a mapping in place, so the first empty request below must also clear it.
  start({{"ed2kPort", 29140}});
  // A missing port, 0 and null are all treated as no port to map.
  for (const json& args : {json::object(), json{{"ed2kPort", 0}, {"ed2kUdpPort", nullptr}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(start(args),
              json::parse(R"({"success":true,"externalIp":"","mappedPorts":[],"errors":[]})"));
    EXPECT_EQ(status()["active"], false);
  }
  // Empty because a start without ports still removed 29140. The 70000 below exceeds the 16-bit
  // port limit of 65535.
  EXPECT_TRUE(igd_.mappings().empty());
  // Out of range: refused by the argument decoding.
  EXPECT_FALSE(testing::call_command(*app_, table_, "start_upnp_mapping", {{"ed2kPort", 70000}})
                   .has_value());
}

TEST_F(UpnpTest, VanishedGatewayFailsDiscoveryAndForgetsWithALogLine) {
  start({{"ed2kPort", 29140}});
  // The gateway disappears while a mapping is still recorded, so stopping cannot delete it
  // remotely.
  igd_.vanish();
  testing::CapturedLog log;
  // Stopping must still complete and leave the state inactive; the mapping is forgotten with one
  // log line.
  run(stop_upnp(*runtime_, state()));
  EXPECT_EQ(status()["active"], false);
  EXPECT_EQ(
      log.messages(
             R"(upnp:unmap-skipped ports=["29140->29140:TCP"] err=UPnP gateway discovery failed: )")
          .size(),
      1u);
  const json error =
      testing::call_command_err(*app_, table_, "start_upnp_mapping", {{"ed2kPort", 29140}});
  EXPECT_TRUE(error.at("Upnp").get<std::string>().starts_with("UPnP gateway discovery failed: "));
}

TEST_F(UpnpTest, ExitStepRemovesMappingsAndDoesNothingWhenNoneAreMapped) {
  // Nothing mapped: no gateway request at all.
  run(remove_upnp_mapping_on_exit(*app_));
  // Without an action name calls() is checked as a whole, so even a discovery or address request
  // would fail this.
  EXPECT_TRUE(igd_.calls().empty());
  start({{"ed2kUdpPort", 29141}});
  run(remove_upnp_mapping_on_exit(*app_));
  EXPECT_TRUE(igd_.mappings().empty());
  EXPECT_EQ(igd_.calls("DeletePortMapping").size(), 1u);
}

TEST_F(UpnpTest, FailedExternalAddressGivesEmptyText) {
  igd_.set_external_ip(std::nullopt);
  // start() expects success, so a missing external address does not fail the mapping; it only
  // leaves the text empty.
  EXPECT_EQ(start({{"ed2kPort", 29140}})["externalIp"], "");
}

TEST(UpnpHelpers, PermanentLeaseTextsAndLocalAddress) {
  // The error is recognised from its text: either the message for 725, the UPnP code for permanent
  // leases only, or a mention of a zero lease duration.
  EXPECT_TRUE(is_permanent_lease_error("x: " + upnp_error_text(725)));
  EXPECT_TRUE(is_permanent_lease_error("... lease_duration of 0 ..."));
  EXPECT_FALSE(is_permanent_lease_error(upnp_error_text(718)));
  EXPECT_EQ(upnp_local_address("127.0.0.1"), "127.0.0.1");
  // Unparsable text and IPv6 addresses both fall back to the IPv4 wildcard.
  EXPECT_EQ(upnp_local_address("not an address"), "0.0.0.0");
  EXPECT_EQ(upnp_local_address("::1"), "0.0.0.0");
}

}  // namespace
}  // namespace kestrune::upnp
