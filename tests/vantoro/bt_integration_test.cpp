// The BitTorrent extension methods and the capability list, answered by real
// aria2c behind vantoro on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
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
  // Whether a peer announced itself with this port.
  [[nodiscard]] bool heard(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    return ports_.contains(port);
  }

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
  EXPECT_EQ(caps["btReplaceTrackers"], true);
  EXPECT_EQ(caps["btReplaceWebSeeds"], true);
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

// aria2c reads a torrent's trackers only when the download is added: the
// download is put back under its gid with the new list. Only the new tracker
// knows the seeder, so the download completing proves it announced there;
// a later replacement of a complete, seeding download keeps it seeding.
TEST_F(BtMethodsTest, ReplacedTrackersAreAnnouncedToUnderTheSameGid) {
  SwarmTracker old_tracker;
  SwarmTracker new_tracker;
  const std::string content = pattern_bytes(128 * 1024, 53);
  // One info dictionary, two announce URLs: the seeder knows only the new tracker.
  const auto seeded = make_torrent("swap.bin", {{{}, content}}, new_tracker.url());
  const auto added = make_torrent("swap.bin", {{{}, content}}, old_tracker.url());
  ASSERT_EQ(seeded.info_hash, added.info_hash);
  write_file(tmp_.path() / "seed" / "swap.bin", content);
  write_file(tmp_.path() / "swap.torrent", seeded.metainfo);
  Seeder seeder(tmp_.path() / "seed", tmp_.path() / "swap.torrent");
  ASSERT_GT(seeder.pid(), 0);

  engine().start();
  const std::string gid =
      engine()
          .result("aria2.addTorrent",
                  json::array({base64(added.metainfo), json::array(),
                               json{{"seed-ratio", "0.0"}, {"seed-time", "600"}}}))
          .get<std::string>();
  const auto port = engine().listen_port();
  ASSERT_TRUE(wait_for([&] { return old_tracker.heard(port); }));
  EXPECT_FALSE(new_tracker.heard(port));

  // For the program the download goes on: no stop is announced.
  EngineNotifications events(engine().rpc_port());
  const auto heard_before = [&](std::string_view until, const std::set<std::string>& unwanted) {
    for (int i = 0; i < 1000; ++i) {
      const auto message = events.next(20s);
      if (!message) return std::string("nothing");
      const json m = json::parse(*message, nullptr, false);
      if (!m.is_object() || !m.contains("params") || m["params"][0].value("gid", "") != gid)
        continue;
      if (m["method"] == until) return std::string{};
      if (unwanted.contains(m.value("method", ""))) return *message;
    }
    return std::string("too many");
  };
  const std::string second_tier = "udp://127.0.0.1:9/announce";
  EXPECT_EQ(engine().result(
                "aria2.replaceBtTrackers",
                json::array({gid, json::array({json{{"url", second_tier}, {"tier", 1}},
                                               json{{"url", new_tracker.url()}, {"tier", 0}}})})),
            "OK");
  const json trackers = engine().result("aria2.getBtTrackers", json::array({gid}));
  ASSERT_EQ(trackers.size(), 2u) << trackers.dump();
  EXPECT_EQ(trackers[0]["url"], new_tracker.url());
  EXPECT_EQ(trackers[0]["tier"], "0");
  EXPECT_EQ(trackers[1]["url"], second_tier);
  EXPECT_EQ(trackers[1]["tier"], "1");
  const json keys = json::array({"gid", "status", "seeder", "completedLength", "bittorrent"});
  const auto status = [&] { return engine().result("aria2.tellStatus", json::array({gid, keys})); };
  EXPECT_EQ(status()["bittorrent"]["announceList"],
            json::array({json::array({new_tracker.url()}), json::array({second_tier})}));
  EXPECT_TRUE(wait_for([&] { return new_tracker.heard(port); }));
  ASSERT_TRUE(wait_for([&] { return status()["seeder"] == "true"; })) << status().dump();
  EXPECT_EQ(read_file(engine().download_dir() / "swap.bin"), content);
  EXPECT_EQ(heard_before("aria2.onBtDownloadComplete", {"aria2.onDownloadStop"}), "");

  // Complete and seeding: put back, it is checked and seeds on.
  EXPECT_EQ(engine().result("aria2.replaceBtTrackers",
                            json::array({gid, json::array({json::array({new_tracker.url(), 0})})})),
            "OK");
  EXPECT_TRUE(wait_for([&] {
    const json s = status();
    return s["status"] == "active" && s["seeder"] == "true" &&
           s["completedLength"] == std::to_string(content.size());
  })) << status().dump();
  EXPECT_EQ(engine().result("aria2.getBtTrackers", json::array({gid})).size(), 1u);
  // Neither its removal nor the check that found it complete again reach the program.
  EXPECT_EQ(engine().result("aria2.pause", json::array({gid})), gid);
  const std::string unwanted =
      heard_before("aria2.onDownloadPause", {"aria2.onDownloadStop", "aria2.onBtDownloadComplete"});
  EXPECT_EQ(unwanted, "");
  // The session names the download under its gid, from the torrent the engine keeps.
  EXPECT_TRUE(wait_for([&] {
    return read_file(engine().session_path()).find(" gid=" + gid + "\n") != std::string::npos;
  })) << read_file(engine().session_path());
}

TEST_F(BtMethodsTest, ReplacingTrackersOrWebSeedsIsRefusedInWords) {
  engine().start();
  const auto torrent = make_torrent("words.bin", {{{}, pattern_bytes(20000, 3)}});
  const std::string gid =
      engine()
          .result("aria2.addTorrent",
                  json::array({base64(torrent.metainfo), json::array(), json{{"pause", "true"}}}))
          .get<std::string>();
  const std::string plain =
      engine()
          .result("aria2.addUri",
                  json::array({json::array({"http://127.0.0.1:9/x.bin"}), json{{"pause", "true"}}}))
          .get<std::string>();
  const std::string magnet =
      engine()
          .result(
              "aria2.addUri",
              json::array(
                  {json::array({"magnet:?xt=urn:btih:00112233445566778899aabbccddeeff00112233"}),
                   json{{"pause", "true"}}}))
          .get<std::string>();
  const std::string ok_tracker = "http://127.0.0.1:9/announce";
  struct Case {
    const char* name;
    const char* method;
    json params;
    const char* words;
  };
  const std::vector<Case> cases{
      {"unknown gid", "aria2.replaceBtTrackers", json::array({"00000000000000ff", json::array()}),
       "not found"},
      {"not a torrent", "aria2.replaceBtTrackers", json::array({plain, json::array()}),
       "not a BitTorrent download"},
      {"no metadata yet", "aria2.replaceBtWebSeeds", json::array({magnet, json::array()}),
       "no torrent metadata yet"},
      {"ftp tracker", "aria2.replaceBtTrackers",
       json::array({gid, json::array({json{{"url", "ftp://127.0.0.1/a"}, {"tier", 0}}})}),
       "is not a tracker address"},
      {"blank in url", "aria2.replaceBtTrackers",
       json::array({gid, json::array({json{{"url", " http://127.0.0.1/a"}, {"tier", 0}}})}),
       "is not a tracker address"},
      {"tier 256", "aria2.replaceBtTrackers",
       json::array({gid, json::array({json{{"url", ok_tracker}, {"tier", 256}}})}),
       "a tier is a whole number from 0 to 255"},
      {"tier 1.5", "aria2.replaceBtTrackers",
       json::array({gid, json::array({json::array({ok_tracker, 1.5})})}),
       "a tier is a whole number from 0 to 255"},
      {"not a pair", "aria2.replaceBtTrackers", json::array({gid, json::array({ok_tracker})}),
       "is not a {\"url\", \"tier\"} pair"},
      {"udp web seed", "aria2.replaceBtWebSeeds",
       json::array({gid, json::array({"udp://127.0.0.1:9/x"})}), "is not a web address"},
      {"no list", "aria2.replaceBtWebSeeds", json::array({gid}), "expects a GID and a list"},
  };
  for (const auto& [name, method, params, words] : cases) {
    SCOPED_TRACE(name);
    const json answer = engine().call(method, params);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_NE(answer["error"]["message"].get<std::string>().find(words), std::string::npos)
        << answer.dump();
  }
  // Nothing refused changed the download.
  const json s = engine().result("aria2.tellStatus", json::array({gid, json::array({"status"})}));
  EXPECT_EQ(s["status"], "paused");
}

// Web seeds: a torrent no peer has is fetched from the web seed it gets; a
// paused download stays paused and keeps its place in the queue, and what
// a slow seed delivered before the replacement is kept.
TEST_F(BtMethodsTest, ReplacedWebSeedsServeTheDownloadAndKeepItsProgress) {
  const std::string content = pattern_bytes(512 * 1024, 61);
  HttpServer web;
  web.serve_slow("/slow/seed.bin", content, 64 * 1024);
  web.serve_bytes("/fast/seed.bin", content);
  const auto torrent = make_torrent("seed.bin", {{{}, content}});
  const auto other = make_torrent("other.bin", {{{}, pattern_bytes(30000, 62)}});

  engine().start();
  const auto add = [&](const MadeTorrent& t) {
    return engine()
        .result("aria2.addTorrent", json::array({base64(t.metainfo), json::array(),
                                                 json{{"pause", "true"}, {"seed-time", "0"}}}))
        .get<std::string>();
  };
  const std::string gid = add(torrent);
  const std::string behind = add(other);
  const auto queue = [&] {
    std::vector<std::string> gids;
    for (const auto& t :
         engine().result("aria2.tellWaiting", json::array({0, 10, json::array({"gid"})})))
      gids.push_back(t["gid"]);
    return gids;
  };
  ASSERT_EQ(queue(), (std::vector<std::string>{gid, behind}));

  EXPECT_EQ(engine().result("aria2.replaceBtWebSeeds",
                            json::array({gid, json::array({web.url("/slow/seed.bin")})})),
            "OK");
  const json keys = json::array({"gid", "status", "completedLength", "bittorrent"});
  const auto status = [&] { return engine().result("aria2.tellStatus", json::array({gid, keys})); };
  EXPECT_EQ(status()["status"], "paused");
  EXPECT_EQ(status()["bittorrent"]["webSeeds"], json::array({web.url("/slow/seed.bin")}));
  EXPECT_EQ(queue(), (std::vector<std::string>{gid, behind}));

  EXPECT_EQ(engine().result("aria2.unpause", json::array({gid})), gid);
  std::uint64_t before = 0;
  ASSERT_TRUE(wait_for([&] {
    before = std::stoull(status()["completedLength"].get<std::string>());
    return before >= 64 * 1024;
  })) << status().dump();
  EXPECT_EQ(engine().result("aria2.replaceBtWebSeeds",
                            json::array({gid, json::array({web.url("/fast/seed.bin")})})),
            "OK");
  // Complete from the new seed, which is not asked again for what the slow one gave.
  EXPECT_TRUE(wait_for([&] {
    const json s = engine().call("aria2.tellStatus", json::array({gid, json::array({"status"})}));
    return s.contains("result") && s["result"]["status"] == "complete";
  })) << status().dump();
  EXPECT_EQ(read_file(engine().download_dir() / "seed.bin"), content);
  const auto fetched = web.requests_for("/fast/seed.bin");
  EXPECT_FALSE(fetched.empty());
  for (const auto& request : fetched) {
    const auto range = request.header("Range");
    ASSERT_TRUE(range.has_value());
    EXPECT_FALSE(range->starts_with("bytes=0-")) << *range;
  }

  // aria2c announces no removal of a queued download: a real removal later
  // is not mistaken for the put-back's and reaches the program.
  EngineNotifications events(engine().rpc_port());
  EXPECT_EQ(engine().result("aria2.replaceBtWebSeeds", json::array({behind, json::array()})), "OK");
  EXPECT_EQ(engine().result("aria2.unpause", json::array({behind})), behind);
  EXPECT_TRUE(wait_for([&] {
    return engine().result("aria2.tellStatus",
                           json::array({behind, json::array({"status"})}))["status"] == "active";
  }));
  EXPECT_EQ(engine().result("aria2.forceRemove", json::array({behind})), behind);
  EXPECT_TRUE(events.wait_for("aria2.onDownloadStop", behind));
}

// While a download is taken out and put back, the program polling its status
// never finds it missing or removed.
TEST_F(BtMethodsTest, ADownloadBeingPutBackIsNeverSeenMissing) {
  engine().start();
  const auto torrent = make_torrent("polled.bin", {{{}, pattern_bytes(50000, 91)}});
  const std::string active =
      engine()
          .result("aria2.addTorrent", json::array({base64(torrent.metainfo), json::array()}))
          .get<std::string>();
  const auto other = make_torrent("polled2.bin", {{{}, pattern_bytes(50000, 92)}});
  const std::string paused =
      engine()
          .result("aria2.addTorrent",
                  json::array({base64(other.metainfo), json::array(), json{{"pause", "true"}}}))
          .get<std::string>();
  std::atomic<bool> done{false};
  std::atomic<int> polls{0};
  std::mutex mutex;
  std::vector<std::string> odd;
  std::thread poller([&] {
    const std::uint16_t port = engine().rpc_port();
    const std::string token = "token:" + engine().secret();
    for (int i = 0; i < 100000 && !done; ++i) {
      for (const auto& gid : {active, paused}) {
        const json request{{"jsonrpc", "2.0"},
                           {"id", i},
                           {"method", "aria2.tellStatus"},
                           {"params", json::array({token, gid, json::array({"status"})})}};
        const auto reply = json::parse(post_jsonrpc(port, request.dump()).body, nullptr, false);
        const std::string status = reply.is_object() && reply.contains("result")
                                       ? reply["result"].value("status", "")
                                       : "";
        if (status != "active" && status != "waiting" && status != "paused") {
          std::lock_guard lock(mutex);
          odd.push_back(gid + ": " + reply.dump());
        }
      }
      ++polls;
    }
  });
  for (int round = 0; round < 6; ++round) {
    const json list = json::array(
        {json::array({"http://127.0.0.1:" + std::to_string(9000 + round) + "/announce", 0})});
    for (const auto& gid : {active, paused}) {
      EXPECT_EQ(engine().result("aria2.replaceBtTrackers", json::array({gid, list})), "OK");
    }
  }
  done = true;
  poller.join();
  EXPECT_GT(polls.load(), 0);
  EXPECT_TRUE(odd.empty()) << odd.size() << " of " << polls.load() << ": " << odd.front();
}

std::size_t torrent_files_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(dir, ec))
    n += item.path().extension() == ".torrent" ? 1 : 0;
  return n;
}

// aria2c keeps the torrent of an upload beside the download; the engine
// keeps it in its private state directory instead, the session names that
// copy, and after a kill the download comes back from it. A session written
// before (naming a torrent in the download folder) moves at the next start.
TEST_F(BtMethodsTest, UploadedTorrentsAreKeptOutOfTheDownloadFolder) {
  const auto torrent = make_torrent("clean.bin", {{{}, pattern_bytes(40000, 71)}});
  engine().start();
  const std::string gid =
      engine()
          .result("aria2.addTorrent",
                  json::array({base64(torrent.metainfo), json::array(), json{{"pause", "true"}}}))
          .get<std::string>();
  const auto store = engine().state_dir() / "torrents";
  EXPECT_EQ(torrent_files_in(engine().download_dir()), 0u);
  const auto copy = store / (digest(EVP_sha1(), torrent.metainfo, true) + ".torrent");
  ASSERT_EQ(read_file(copy), torrent.metainfo);
  EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE(read_file(engine().session_path()).find(copy.string() + "\n gid=" + gid),
            std::string::npos)
      << read_file(engine().session_path());

  engine().kill_hard();
  engine().start();
  const json keys = json::array({"status", "infoHash"});
  const json back = engine().result("aria2.tellStatus", json::array({gid, keys}));
  EXPECT_EQ(back["status"], "paused");
  EXPECT_EQ(back["infoHash"], torrent.info_hash);
  EXPECT_EQ(torrent_files_in(engine().download_dir()), 0u);
  engine().stop();

  // The layout of earlier versions: the torrent beside the downloads.
  const auto older = make_torrent("older.bin", {{{}, pattern_bytes(30000, 72)}});
  const auto beside =
      engine().download_dir() / (digest(EVP_sha1(), older.metainfo, true) + ".torrent");
  write_file(beside, older.metainfo);
  const std::string older_gid = "00000000000000e1";
  {
    std::ofstream session(engine().session_path(), std::ios::app);
    session << beside.string() << "\n gid=" << older_gid
            << "\n pause=true\n dir=" << engine().download_dir().string() << "\n";
  }
  // The torrent of a download that is gone is not kept past the start.
  const auto gone = make_torrent("gone.bin", {{{}, pattern_bytes(20000, 73)}});
  const auto stray = store / (digest(EVP_sha1(), gone.metainfo, true) + ".torrent");
  write_file(stray, gone.metainfo);
  engine().start();
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(stray); }));
  EXPECT_EQ(read_file(copy), torrent.metainfo);
  EXPECT_EQ(engine().result("aria2.tellStatus", json::array({older_gid, keys}))["infoHash"],
            older.info_hash);
  EXPECT_FALSE(std::filesystem::exists(beside));
  EXPECT_EQ(read_file(store / beside.filename()), older.metainfo);
  // Every torrent the session names is the store's.
  std::istringstream lines(read_file(engine().session_path()));
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with(".torrent")) {
      EXPECT_TRUE(line.starts_with(store.string())) << line;
    }
  }
}

// aria2c keeps no torrent of a magnet link's download unless it saves the
// metadata (beside the download); the engine moves it into its store, so the
// trackers of such a download can be replaced too.
TEST_F(BtMethodsTest, AMagnetsMetadataIsKeptSoItsTrackersCanBeReplaced) {
  SwarmTracker tracker;
  SwarmTracker other;
  const std::string content = pattern_bytes(64 * 1024, 81);
  const auto torrent = make_torrent("magnet.bin", {{{}, content}}, tracker.url());
  write_file(tmp_.path() / "seed" / "magnet.bin", content);
  write_file(tmp_.path() / "magnet.torrent", torrent.metainfo);
  Seeder seeder(tmp_.path() / "seed", tmp_.path() / "magnet.torrent");
  ASSERT_GT(seeder.pid(), 0);

  engine().start();
  const std::string link = "magnet:?xt=urn:btih:" + torrent.info_hash + "&tr=" + tracker.url();
  const std::string meta =
      engine()
          .result("aria2.addUri", json::array({json::array({link}),
                                               json{{"seed-ratio", "0.0"}, {"seed-time", "600"}}}))
          .get<std::string>();
  std::string gid;
  ASSERT_TRUE(wait_for([&] {
    const json s =
        engine().result("aria2.tellStatus", json::array({meta, json::array({"followedBy"})}));
    if (s.contains("followedBy") && !s["followedBy"].empty()) gid = s["followedBy"][0];
    return !gid.empty();
  }));
  const json keys = json::array({"gid", "status", "seeder", "infoHash"});
  const auto status = [&] { return engine().result("aria2.tellStatus", json::array({gid, keys})); };
  ASSERT_TRUE(wait_for([&] { return status()["seeder"] == "true"; })) << status().dump();
  EXPECT_TRUE(wait_for([&] {
    return torrent_files_in(engine().download_dir()) == 0 &&
           torrent_files_in(engine().state_dir() / "torrents") == 1;
  })) << torrent_files_in(engine().download_dir());

  EXPECT_EQ(engine().result("aria2.replaceBtTrackers",
                            json::array({gid, json::array({json::array({other.url(), 0})})})),
            "OK");
  const json trackers = engine().result("aria2.getBtTrackers", json::array({gid}));
  ASSERT_EQ(trackers.size(), 1u) << trackers.dump();
  EXPECT_EQ(trackers[0]["url"], other.url());
  EXPECT_TRUE(wait_for([&] { return other.heard(engine().listen_port()); }));
  EXPECT_TRUE(wait_for([&] { return status()["seeder"] == "true"; })) << status().dump();

  // After a restart it is there once, under its gid, with the new tracker.
  engine().stop();
  const std::string session = read_file(engine().session_path());
  engine().start();
  std::size_t found = 0;
  json listed = engine().result("aria2.tellActive", json::array({keys}));
  for (const auto& t : engine().result("aria2.tellWaiting", json::array({0, 100, keys})))
    listed.push_back(t);
  for (const auto& t : listed) found += t["infoHash"] == torrent.info_hash ? 1 : 0;
  EXPECT_EQ(found, 1u) << listed.dump() << "\n" << session;
  EXPECT_EQ(engine().result("aria2.getBtTrackers", json::array({gid}))[0]["url"], other.url())
      << session;
}

}  // namespace bt_methods
}  // namespace kestrune::testing
