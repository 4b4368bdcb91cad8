// The BitTorrent extension methods and the capability list, answered by real
// aria2c behind vantoro on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "aria2/model/bt_session.h"
#include "support/child_guard.h"
#include "support/engine_fixture.h"
#include "support/fixtures.h"
#include "support/free_port.h"
#include "support/http_server.h"
#include "vantoro/torrent_maker.h"

extern char** environ;

namespace kestrune::testing {
namespace bt_methods {

using json = nlohmann::json;
using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return condition();
}

// A seeding aria2c of the local swarm, stopped by its pid.
class Seeder : public ChildGuard {
 public:
  Seeder(const std::filesystem::path& dir, const std::filesystem::path& torrent)
      : ChildGuard(arguments(dir, torrent)) {}

 private:
  static std::vector<std::string> arguments(const std::filesystem::path& dir,
                                            const std::filesystem::path& torrent) {
    return {"aria2c",
            "--dir=" + dir.string(),
            "--check-integrity=true",
            "--seed-ratio=0",
            "--enable-dht=false",
            "--bt-enable-lpd=false",
            "--enable-peer-exchange=false",
            "--listen-port=" + std::to_string(free_tcp_port()),
            "--quiet=true",
            "--stop-with-process=" + std::to_string(::getpid()),
            torrent.string()};
  }
};

// A minimal HTTP tracker (BEP 3, compact peers) that hands every announcer
// the ports announced so far.
class SwarmTracker {
 public:
  SwarmTracker() {
    server_.handle("/announce", [this](const HttpRequestRecord& r) {
      const auto at = r.target.find("port=");
      std::string peers;
      {
        std::lock_guard lock(mutex_);
        if (at != std::string::npos)
          ports_.insert(static_cast<std::uint16_t>(std::stoi(r.target.substr(at + 5))));
        for (auto port : ports_) {
          peers += std::string("\x7f\x00\x00\x01", 4);
          peers += static_cast<char>(port >> 8);
          peers += static_cast<char>(port & 0xff);
        }
      }
      return HttpReply{
          200, {{"Content-Type", "text/plain"}}, bencode(BDict{{"interval", 1}, {"peers", peers}})};
    });
  }
  [[nodiscard]] std::string url() const { return server_.url("/announce"); }

 private:
  HttpServer server_;
  std::mutex mutex_;
  std::set<std::uint16_t> ports_;
};

class BtMethodsTest : public SandboxTest {
 protected:
  EngineFixture& engine() { return *engine_; }
  std::unique_ptr<EngineFixture> engine_ = std::make_unique<EngineFixture>(tmp_.path() / "engine");
};

// aria2c has no peer filter: a list is refused in plain words, never taken
// and dropped; "no list" is something the engine does.
TEST_F(BtMethodsTest, RefusesAPeerBlockListItCannotApply) {
  engine().start();
  const json refused = engine().call("aria2.changeGlobalOption",
                                     json::array({json{{"bt-peer-blocklist", "/tmp/list.txt"}}}));
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], 1);
  EXPECT_EQ(refused["error"]["data"]["kind"], "unsupported");
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("cannot block BitTorrent peers"),
            std::string::npos);
  // Together with another option, nothing of the call is taken.
  const json mixed = engine().call("aria2.changeGlobalOption",
                                   json::array({json{{"bt-peer-blocklist", "/tmp/list.txt"},
                                                     {"max-overall-upload-limit", "7K"}}}));
  EXPECT_TRUE(mixed.contains("error")) << mixed.dump();
  EXPECT_NE(engine().result("aria2.getGlobalOption")["max-overall-upload-limit"], "7168");
  EXPECT_EQ(
      engine().result("aria2.changeGlobalOption", json::array({json{{"bt-peer-blocklist", ""}}})),
      "OK");
}

TEST_F(BtMethodsTest, GetVersionListsWhatThisEngineCanDo) {
  engine().start();
  const json version = engine().result("aria2.getVersion");
  const json& caps = version.at("capabilities");
  EXPECT_EQ(caps["btPeerBlocklist"], false);
  EXPECT_EQ(caps["btAddPeers"], false);
  EXPECT_EQ(caps["btTrackerStatus"], false);
  EXPECT_EQ(caps["btSessionStatus"], true);
  // The list follows what the methods do: one that only refuses is off.
  const json methods = engine().result("system.listMethods");
  for (const auto& [name, method] :
       {std::pair{"ed2k", "aria2.ed2kSearch"}, std::pair{"media", "aria2.finishMedia"},
        std::pair{"btForceRecheck", "aria2.forceBtRecheck"},
        std::pair{"btReplaceTrackers", "aria2.replaceBtTrackers"},
        std::pair{"btReplaceWebSeeds", "aria2.replaceBtWebSeeds"}}) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::find(methods.begin(), methods.end(), json(method)), methods.end());
    const json answer = engine().call(method, json::array({"0000000000000001"}));
    const bool refused = answer.contains("error") && answer["error"].contains("data") &&
                         answer["error"]["data"].value("kind", "") == "unsupported";
    EXPECT_EQ(caps[name].get<bool>(), !refused) << answer.dump();
  }
}

// The session status holds what aria2c and the adapter know (the port
// actually bound, its endpoints, the external address option, the DHT
// switch, peer counts) and the empty text for what nothing reports.
TEST_F(BtMethodsTest, SessionStatusReportsTheBoundPortAndLeavesTheUnknownEmpty) {
  engine().options().options.emplace_back("bt-external-ip", "192.0.2.7");
  engine().start();
  // aria2c opens its BitTorrent port with the first torrent that runs.
  engine().result(
      "aria2.addUri",
      json::array({json::array({"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"})}));
  const std::string port = std::to_string(engine().listen_port());
  json status;
  EXPECT_TRUE(wait_for([&] {
    status = engine().result("aria2.getBtSessionStatus");
    return status["listenPort"] == port;
  })) << status.dump();
  auto record = aria2::read_bt_session_status_json(status.dump());
  ASSERT_TRUE(record.has_value()) << record.error().display() << "\n" << status.dump();
  ASSERT_TRUE(record->has_value());
  const auto& s = **record;
  EXPECT_EQ(s.listen_port, port) << status.dump();
  EXPECT_EQ(s.announce_port, port);
  EXPECT_EQ(s.external_ip, "192.0.2.7");
  EXPECT_TRUE(std::any_of(
      s.listen_endpoints.begin(), s.listen_endpoints.end(),
      [&](const std::string& e) { return e.starts_with("tcp ") && e.ends_with(":" + port); }))
      << status.dump();
  // The adapter's internal RPC port is no BitTorrent endpoint.
  for (const auto& e : s.listen_endpoints)
    EXPECT_FALSE(e.ends_with(":" + std::to_string(engine().rpc_port())));
  EXPECT_EQ(s.established_peers, "0");  // the magnet has no peers
  EXPECT_EQ(s.utp_peers, "0");
  EXPECT_EQ(s.dht_nodes, "");
  EXPECT_EQ(s.mapped_tcp_port, "");
  EXPECT_EQ(s.dht_state_healthy, "false");  // the fixture switches DHT off
  EXPECT_FALSE(s.last_performance_warning.has_value());
  EXPECT_FALSE(s.port_mapping_error.has_value());
  EXPECT_EQ(status.size(), 39u);  // the 37 members and two counts of the adapter's own
}

// aria2c takes peers only from trackers, DHT, peer exchange and local
// discovery: every peer given is answered as failed, with the reason.
TEST_F(BtMethodsTest, AddingPeersAnswersEveryPeerFailedWithTheReason) {
  engine().start();
  const std::string gid = engine().result(
      "aria2.addUri",
      json::array({json::array({"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"}),
                   json{{"pause", "true"}}}));
  const json result = engine().result(
      "aria2.addBtPeers", json::array({gid, json::array({"127.0.0.1:6881", "[::1]:6881", ""})}));
  EXPECT_EQ(result["added"], 0);
  EXPECT_EQ(result["failed"], 3);
  EXPECT_NE(result["message"].get<std::string>().find("cannot connect to peers"),
            std::string::npos);
  EXPECT_TRUE(engine().call("aria2.addBtPeers", json::array({gid})).contains("error"));
}

// A piece damaged on disk is found by the recheck and fetched again from the
// swarm, under the same gid.
TEST_F(BtMethodsTest, ARecheckFindsADamagedPieceAndFetchesItAgain) {
  SwarmTracker tracker;
  const std::string content = pattern_bytes(160 * 1024, 31);
  const auto torrent = make_torrent("whole.bin", {{{}, content}}, tracker.url());
  const auto seed_dir = tmp_.path() / "seed";
  write_file(seed_dir / "whole.bin", content);
  write_file(tmp_.path() / "whole.torrent", torrent.metainfo);
  Seeder seeder(seed_dir, tmp_.path() / "whole.torrent");
  ASSERT_GT(seeder.pid(), 0);

  engine().start();
  // Seeding on (no ratio or time reached), so the task stays active after its download.
  const std::string gid =
      engine()
          .result("aria2.addTorrent",
                  json::array({base64(torrent.metainfo), json::array(),
                               json{{"seed-ratio", "0.0"}, {"seed-time", "600"}}}))
          .get<std::string>();
  const auto downloaded = engine().download_dir() / "whole.bin";
  const json keys = json::array({"status", "completedLength", "seeder", "verifiedLength"});
  ASSERT_TRUE(wait_for([&] {
    return engine().result("aria2.tellStatus", json::array({gid, keys}))["seeder"] == "true";
  })) << engine().result("aria2.tellStatus", json::array({gid, keys})).dump();
  ASSERT_EQ(read_file(downloaded), content);

  // One piece in the middle goes bad.
  {
    std::fstream file(downloaded, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(70000);
    file.write(std::string(200, '\0').data(), 200);
  }
  ASSERT_NE(read_file(downloaded), content);
  EXPECT_EQ(engine().result("aria2.forceBtRecheck", json::array({gid})), "OK");
  // The check finds it (fewer bytes complete), the swarm supplies it again.
  EXPECT_TRUE(wait_for(
      [&] {
        const json s = engine().result("aria2.tellStatus", json::array({gid, keys}));
        return s["completedLength"] != std::to_string(content.size());
      },
      20s));
  EXPECT_TRUE(wait_for([&] { return read_file(downloaded) == content; }));
  const json after = engine().result("aria2.tellStatus", json::array({gid, keys}));
  EXPECT_EQ(after["status"], "active");
  EXPECT_EQ(after["completedLength"], std::to_string(content.size()));

  // Only BitTorrent downloads can be checked; an unknown gid is aria2c's error.
  const std::string plain =
      engine()
          .result("aria2.addUri",
                  json::array({json::array({"http://127.0.0.1:9/x.bin"}), json{{"pause", "true"}}}))
          .get<std::string>();
  const json refused = engine().call("aria2.forceBtRecheck", json::array({plain}));
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("not a BitTorrent download"),
            std::string::npos);
  EXPECT_TRUE(
      engine().call("aria2.forceBtRecheck", json::array({"00000000000000ff"})).contains("error"));
}

// aria2c leaves a finished download out of its session even while it still
// seeds; the adapter keeps it there, and after a restart it seeds on under
// the same gid.
TEST_F(BtMethodsTest, AFinishedTorrentStillToSeedComesBackSeedingAfterARestart) {
  SwarmTracker tracker;
  const std::string content = pattern_bytes(96 * 1024, 41);
  const auto torrent = make_torrent("kept.bin", {{{}, content}}, tracker.url());
  const auto seed_dir = tmp_.path() / "seed";
  write_file(seed_dir / "kept.bin", content);
  write_file(tmp_.path() / "kept.torrent", torrent.metainfo);
  Seeder seeder(seed_dir, tmp_.path() / "kept.torrent");
  ASSERT_GT(seeder.pid(), 0);

  engine().start();
  const std::string gid =
      engine()
          .result("aria2.addTorrent",
                  json::array({base64(torrent.metainfo), json::array(),
                               json{{"seed-ratio", "0.0"}, {"seed-time", "600"}}}))
          .get<std::string>();
  const json keys = json::array({"gid", "status", "seeder", "completedLength"});
  const auto seeding = [&] {
    const json s = engine().call("aria2.tellStatus", json::array({gid, keys}));
    return s.contains("result") && s["result"]["seeder"] == "true" &&
           s["result"]["status"] == "active";
  };
  ASSERT_TRUE(wait_for(seeding)) << engine().call("aria2.tellStatus", json::array({gid})).dump();
  EXPECT_TRUE(wait_for([&] {
    return read_file(engine().session_path()).find(" gid=" + gid + "\n") != std::string::npos;
  })) << read_file(engine().session_path())
      << "\n"
      << [&] {
           const std::string l = read_file(engine().log_path());
           return l.substr(l.size() > 20000 ? l.size() - 20000 : 0);
         }();

  engine().stop();
  EXPECT_NE(read_file(engine().session_path()).find(" gid=" + gid + "\n"), std::string::npos)
      << read_file(engine().session_path());
  engine().start();
  EXPECT_TRUE(wait_for(seeding)) << engine().call("aria2.tellStatus", json::array({gid})).dump()
                                 << "\n"
                                 << read_file(engine().session_path());
  EXPECT_EQ(read_file(engine().download_dir() / "kept.bin"), content);
}

}  // namespace bt_methods
}  // namespace kestrune::testing
