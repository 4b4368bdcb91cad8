// ED2K for real: the built vantoro drives its amuled child in one network
// namespace and downloads from a plain amuled in another. The namespaces are
// made and removed here (root only) and carry public-looking addresses that
// exist only inside them, since amuled ignores reserved ranges as contacts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/ed2k_hosts.h"
#include "support/eventually.h"
#include "support/fixtures.h"
#include "vantoro/ed2k/amuled.h"

extern char** environ;

namespace kestrune::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using ed2k_hosts::command_output;
using ed2k_hosts::have_program;
using ed2k_hosts::KadContact;
using ed2k_hosts::NetNs;
using ed2k_hosts::NsProcess;
using ed2k_hosts::random_bytes;
using ed2k_hosts::rpc_in;
using ed2k_hosts::shared_files_in;
using ed2k_hosts::shell;
using ed2k_hosts::write_kad_prefs;
using ed2k_hosts::write_nodes_dat;

// The pids of processes whose command line names `needle`.
std::vector<pid_t> processes_naming(const std::string& needle) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    if (cmdline.find(needle) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

constexpr std::uint32_t kNodeA = (11U << 24) | 1;  // 11.0.0.1, the engine's namespace
constexpr std::uint32_t kNodeC = (11U << 24) | 3;  // 11.0.0.3, a Kad node and the bridge
constexpr std::uint32_t kNodeD = (11U << 24) | 4;  // 11.0.0.4, another Kad node
constexpr std::uint16_t kTcp = 4662;
constexpr std::uint16_t kUdp = 4672;
constexpr std::uint16_t kRpcPort = 16800;
constexpr std::uint16_t kSeedEcPort = 14712;
constexpr std::uint16_t kNodeEcPort = 14713;
constexpr std::size_t kFileSize = 3 * 1024 * 1024;
// Slow enough that a pause lands in the middle of the transfer.
constexpr std::uint64_t kSeedUploadKib = 512;

// Four hosts on one bridge: the engine (a), a seed sharing one file (b) and
// two plain Kad nodes (c, d). Every node starts from a contact list naming
// the two Kad nodes; with two nodes to check its port, a node's Kad finds
// itself reachable, as on a real network without a firewall.
class Ed2kNetwork : public SandboxTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* p : {"ip", "amuled", "alcc"}) {
      if (!have_program(p)) GTEST_SKIP() << p << " is not installed";
    }
    const std::string tag = std::to_string(::getpid());
    a_ = std::make_unique<NetNs>("ked2k-a-" + tag);
    b_ = std::make_unique<NetNs>("ked2k-b-" + tag);
    c_ = std::make_unique<NetNs>("ked2k-c-" + tag);
    d_ = std::make_unique<NetNs>("ked2k-d-" + tag);
    ASSERT_TRUE(a_->ok() && b_->ok() && c_->ok() && d_->ok());
    const std::string bridge = "kbr" + tag;
    ASSERT_EQ(shell("ip -n " + c_->name() + " link add " + bridge + " type bridge"), 0);
    ASSERT_EQ(shell("ip -n " + c_->name() + " addr add 11.0.0.3/24 dev " + bridge), 0);
    ASSERT_EQ(shell("ip -n " + c_->name() + " link set " + bridge + " up"), 0);
    for (const auto& [ns, side, address] : {std::tuple{a_.get(), "a", "11.0.0.1"},
                                            {b_.get(), "b", "11.0.0.2"},
                                            {d_.get(), "d", "11.0.0.4"}}) {
      const std::string inner = std::string("ke") + side + tag;
      const std::string outer = std::string("kx") + side + tag;
      ASSERT_EQ(shell("ip link add " + inner + " netns " + ns->name() + " type veth peer name " +
                      outer + " netns " + c_->name()),
                0);
      ASSERT_EQ(shell("ip -n " + ns->name() + " addr add " + address + "/24 dev " + inner), 0);
      ASSERT_EQ(shell("ip -n " + ns->name() + " link set " + inner + " up"), 0);
      ASSERT_EQ(shell("ip -n " + c_->name() + " link set " + outer + " master " + bridge + " up"),
                0);
    }

    const std::string id_a = std::string("\x11", 1) + random_bytes(15);
    const std::string id_b = std::string("\x22", 1) + random_bytes(15).substr(0, 14) + "b";
    const std::string id_c = std::string("\x33", 1) + random_bytes(15).substr(0, 14) + "c";
    const std::string id_d = std::string("\x44", 1) + random_bytes(15).substr(0, 14) + "d";
    const KadContact a{id_a, kNodeA};
    const KadContact c{id_c, kNodeC};
    const KadContact d{id_d, kNodeD};
    kad_nodes_ = {c, d};

    // The Kad nodes: nothing shared, only there to make the network.
    write_nodes_dat(tmp_.path() / "node-c" / "nodes.dat", {a, d}, kUdp, kTcp);
    write_kad_prefs(tmp_.path() / "node-c" / "preferencesKad.dat", id_c);
    node_c_ = start_plain_amuled(*c_, tmp_.path() / "node-c", kNodeEcPort, true);
    write_nodes_dat(tmp_.path() / "node-d" / "nodes.dat", {a, c}, kUdp, kTcp);
    write_kad_prefs(tmp_.path() / "node-d" / "preferencesKad.dat", id_d);
    node_d_ = start_plain_amuled(*d_, tmp_.path() / "node-d", kNodeEcPort, true);

    // The seed: a plain amuled sharing one file.
    const fs::path seed = tmp_.path() / "seed";
    seed_file_ = random_bytes(kFileSize);
    write_file(seed / "Incoming" / "payload.bin", seed_file_);
    link_ = command_output("alcc '" + (seed / "Incoming" / "payload.bin").string() + "'");
    ASSERT_TRUE(link_.starts_with("ed2k://|file|payload.bin|")) << link_;
    link_ += "|sources,11.0.0.2:" + std::to_string(kTcp) + "|/";
    write_nodes_dat(seed / "nodes.dat", {c, d}, kUdp, kTcp);
    write_kad_prefs(seed / "preferencesKad.dat", id_b);
    seed_ = start_plain_amuled(*b_, seed, kSeedEcPort, true);
    // A source asked before it shares the file counts as dead for a long while.
    ASSERT_TRUE(
        eventually([&] { return shared_files_in(b_->fd(), kSeedEcPort, "plain") == 1; }, 60s))
        << read_file(seed / "logfile");

    // The engine, with Kestrune's bootstrap file naming the Kad nodes.
    write_engine_files(c, d, id_a);
    start_engine();
  }

  // The engine's files: Kestrune's bootstrap file naming the Kad nodes c and
  // d, its amuled's Kad ID and its configuration.
  void write_engine_files(const KadContact& c, const KadContact& d, const std::string& id) {
    downloads_ = tmp_.path() / "downloads";
    state_ = tmp_.path() / "state";
    write_nodes_dat(tmp_.path() / "bootstrap" / "nodes.dat", {c, d}, kUdp, kTcp);
    write_kad_prefs(state_ / "amuled" / "preferencesKad.dat", id);
    fs::create_directories(downloads_);
    write_file(tmp_.path() / "aria2.conf",
               "rpc-listen-port=" + std::to_string(kRpcPort) + "\nrpc-secret=s3cret\n" +
                   "state-dir=" + state_.string() + "\ndir=" + downloads_.string() +
                   "\nlog=" + (tmp_.path() / "vantoro.log").string() + "\ned2k-listen-port=" +
                   std::to_string(kTcp) + "\ned2k-udp-listen-port=" + std::to_string(kUdp) +
                   "\ned2k-node-list=" + (tmp_.path() / "bootstrap" / "nodes.dat").string() +
                   "\ned2k-server-list=" + (tmp_.path() / "bootstrap" / "server.met").string() +
                   "\n");
  }

  // An amuled of the test's own in `ns`, its EC password "plain"; on Kad or on no network.
  std::unique_ptr<NsProcess> start_plain_amuled(NetNs& ns, const fs::path& dir,
                                                std::uint16_t ec_port, bool kad) {
    vantoro::ed2k::AmuledConfig config;
    config.config_dir = dir;
    config.tcp_port = kTcp;
    config.udp_port = kUdp;
    config.max_upload_kib = kSeedUploadKib;
    std::string conf = vantoro::ed2k::amuled_conf_text(config, ec_port, "plain");
    if (!kad) {
      for (const std::string key : {"ConnectToKad=", "ConnectToED2K=", "Autoconnect="}) {
        const auto at = conf.find(key + "1");
        if (at != std::string::npos) conf[at + key.size()] = '0';
      }
    }
    write_file(dir / "amule.conf", conf);
    return std::make_unique<NsProcess>(
        ns.name(), std::vector<std::string>{"amuled", "--config-dir=" + dir.string() + "/"},
        dir.parent_path() / (dir.filename().string() + ".out"));
  }

  void start_engine() {
    engine_ = std::make_unique<NsProcess>(
        a_->name(),
        std::vector<std::string>{(test_bin_dir() / "vantoro").string(),
                                 "--conf-path=" + (tmp_.path() / "aria2.conf").string()},
        tmp_.path() / "vantoro.out");
    ASSERT_TRUE(eventually([this] { return call("aria2.getVersion").contains("result"); }, 30s))
        << read_file(tmp_.path() / "vantoro.out");
  }

  // A second seed (host e, 11.0.0.5, on the same bridge) sharing the same
  // file, and the link naming both seeds as its sources, as a user's link to
  // a file more than one peer has: one source that stops serving us does not
  // stall the download.
  void start_second_seed() {
    const std::string tag = std::to_string(::getpid());
    e_ = std::make_unique<NetNs>("ked2k-e-" + tag);
    ASSERT_TRUE(e_->ok());
    const std::string inner = "kee" + tag;
    const std::string outer = "kxe" + tag;
    ASSERT_EQ(shell("ip link add " + inner + " netns " + e_->name() + " type veth peer name " +
                    outer + " netns " + c_->name()),
              0);
    ASSERT_EQ(shell("ip -n " + e_->name() + " addr add 11.0.0.5/24 dev " + inner), 0);
    ASSERT_EQ(shell("ip -n " + e_->name() + " link set " + inner + " up"), 0);
    ASSERT_EQ(shell("ip -n " + c_->name() + " link set " + outer + " master kbr" + tag + " up"), 0);
    const fs::path seed = tmp_.path() / "seed-e";
    write_file(seed / "Incoming" / "payload.bin", seed_file_);
    write_nodes_dat(seed / "nodes.dat", kad_nodes_, kUdp, kTcp);
    write_kad_prefs(seed / "preferencesKad.dat",
                    std::string("\x55", 1) + random_bytes(15).substr(0, 14) + "e");
    seed_e_ = start_plain_amuled(*e_, seed, kSeedEcPort, true);
    ASSERT_TRUE(
        eventually([&] { return shared_files_in(e_->fd(), kSeedEcPort, "plain") == 1; }, 60s))
        << read_file(seed / "logfile");
    const std::string one = "|sources,11.0.0.2:" + std::to_string(kTcp);
    const auto at = link_.find(one);
    ASSERT_NE(at, std::string::npos) << link_;
    link_.insert(at + one.size(), ",11.0.0.5:" + std::to_string(kTcp));
  }

  void TearDown() override {
    engine_.reset();
    seed_.reset();
    seed_e_.reset();
    node_c_.reset();
    node_d_.reset();
    e_.reset();
    d_.reset();
    c_.reset();
    b_.reset();
    a_.reset();
  }

  // What the amuled instances logged, for a failure message.
  std::string logs() {
    return "\n--- engine's amuled:\n" + read_file(state_ / "amuled" / "logfile") + "\n--- seed:\n" +
           read_file(tmp_.path() / "seed" / "logfile") + "\n--- second seed:\n" +
           read_file(tmp_.path() / "seed-e" / "logfile") + "\n--- Kad node c:\n" +
           read_file(tmp_.path() / "node-c" / "logfile") + "\n--- engine:\n" +
           read_file(tmp_.path() / "vantoro.log");
  }

  json call(const std::string& method, json params = json::array()) {
    return rpc_in(a_->fd(), kRpcPort, "s3cret", method, std::move(params));
  }

  json status(const std::string& gid) {
    return call("aria2.tellStatus", json::array({gid}))["result"];
  }

  std::string add() {
    const json added = call("aria2.addUri",
                            json::array({json::array({link_}), json{{"gid", "0123456789abcdef"}}}));
    EXPECT_EQ(added["result"], "0123456789abcdef") << added.dump();
    return "0123456789abcdef";
  }

  std::unique_ptr<NetNs> a_;
  std::unique_ptr<NetNs> b_;
  std::unique_ptr<NetNs> c_;
  std::unique_ptr<NetNs> d_;
  std::unique_ptr<NetNs> e_;
  std::unique_ptr<NsProcess> node_c_;
  std::unique_ptr<NsProcess> node_d_;
  std::unique_ptr<NsProcess> seed_;
  std::unique_ptr<NsProcess> seed_e_;
  std::unique_ptr<NsProcess> engine_;
  std::vector<KadContact> kad_nodes_;  // the two plain Kad nodes, c and d
  std::string seed_file_;
  std::string link_;
  fs::path downloads_;
  fs::path state_;
};

std::uint64_t number(const json& v) {
  return v.is_string() ? std::stoull(v.get<std::string>()) : 0;
}

TEST_F(Ed2kNetwork, DownloadsFromTheLinkSourceWithProgressIntoTheTaskFolder) {
  EXPECT_EQ(call("aria2.getVersion")["result"]["capabilities"]["ed2k"], true);
  const std::string gid = add();
  json s = status(gid);
  EXPECT_EQ(s["totalLength"], std::to_string(kFileSize));
  EXPECT_EQ(s["files"][0]["path"], (downloads_ / "payload.bin").string());
  ASSERT_TRUE(s["ed2k"].is_object());
  EXPECT_EQ(s["ed2k"]["name"], "payload.bin");
  EXPECT_EQ(s["ed2k"]["length"], std::to_string(kFileSize));
  EXPECT_EQ(s["ed2k"].size(), 26U);
  const json active = call("aria2.tellActive", json::array({json::array({"gid", "status"})}));
  EXPECT_NE(std::find(active["result"].begin(), active["result"].end(),
                      json{{"gid", gid}, {"status", "active"}}),
            active["result"].end());

  ASSERT_TRUE(eventually(
      [&] {
        const auto done = number(status(gid)["completedLength"]);
        return done > 0 && done < kFileSize;
      },
      60s))
      << status(gid).dump() << logs();
  ASSERT_TRUE(eventually([&] { return status(gid)["status"] == "complete"; }, 200s))
      << status(gid).dump() << logs();
  EXPECT_EQ(read_file(downloads_ / "payload.bin"), seed_file_);
  EXPECT_FALSE(fs::exists(state_ / "amuled" / "Incoming" / "payload.bin"));
  const json stopped = call("aria2.tellStopped", json::array({0, 10, json::array({"gid"})}));
  EXPECT_NE(std::find(stopped["result"].begin(), stopped["result"].end(), json{{"gid", gid}}),
            stopped["result"].end());
  EXPECT_GE(number(call("aria2.getGlobalStat")["result"]["numStopped"]), 1U);

  // amuled ends with the engine.
  ASSERT_FALSE(processes_naming(state_.string() + "/amuled").empty());
  engine_->stop(SIGTERM);
  EXPECT_TRUE(
      eventually([&] { return processes_naming(state_.string() + "/amuled").empty(); }, 20s));
}

// A download from two seeds, paused in the middle and resumed.
TEST_F(Ed2kNetwork, PausedMidTransferWaitsInTheListsAndResumesWhereItStopped) {
  ASSERT_NO_FATAL_FAILURE(start_second_seed());
  const std::string gid = add();
  ASSERT_TRUE(eventually([&] { return number(status(gid)["completedLength"]) > 0; }, 60s))
      << status(gid).dump() << logs();
  ASSERT_EQ(call("aria2.pause", json::array({gid}))["result"], gid);
  const json paused = status(gid);
  EXPECT_EQ(paused["status"], "paused");
  const std::uint64_t kept = number(paused["completedLength"]);
  ASSERT_LT(kept, kFileSize) << "the transfer ended before the pause";
  const json waiting =
      call("aria2.tellWaiting", json::array({0, 100, json::array({"gid", "status"})}));
  ASSERT_TRUE(waiting["result"].is_array());
  EXPECT_NE(std::find(waiting["result"].begin(), waiting["result"].end(),
                      json{{"gid", gid}, {"status", "paused"}}),
            waiting["result"].end());
  EXPECT_EQ(number(call("aria2.getGlobalStat")["result"]["numWaiting"]), 1U);
  EXPECT_TRUE(call("aria2.pause", json::array({gid})).contains("result"));

  EXPECT_EQ(call("aria2.unpause", json::array({gid}))["result"], gid);
  const json resumed = status(gid);
  EXPECT_EQ(resumed["status"], "active");
  // The bytes already fetched are kept, not fetched again from the start.
  EXPECT_GE(number(resumed["completedLength"]), kept);
  EXPECT_TRUE(call("aria2.unpause", json::array({gid})).contains("error"));
  EXPECT_EQ(number(call("aria2.getGlobalStat")["result"]["numActive"]), 1U);
  ASSERT_TRUE(eventually([&] { return status(gid)["status"] == "complete"; }, 200s))
      << status(gid).dump() << logs();
  EXPECT_EQ(read_file(downloads_ / "payload.bin"), seed_file_);
}

TEST_F(Ed2kNetwork, RemovedDownloadLeavesNoPartFileAndAKilledEngineLeavesNoAmuled) {
  const std::string gid = add();
  EXPECT_EQ(call("aria2.remove", json::array({gid}))["result"], gid);
  EXPECT_EQ(status(gid)["status"], "removed");
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state_ / "amuled" / "Temp", ec)) {
      if (e.path().extension() == ".part") return false;
    }
    return true;
  }));
  // A second add of the same file works once the first is gone.
  EXPECT_TRUE(call("aria2.removeDownloadResult", json::array({gid})).contains("result"));
  add();
  ASSERT_FALSE(processes_naming(state_.string() + "/amuled").empty());
  engine_->stop(SIGKILL);
  EXPECT_TRUE(
      eventually([&] { return processes_naming(state_.string() + "/amuled").empty(); }, 20s));
}

// amuled killed under a download from two seeds is started again by the
// engine, and the download goes on from its part file: it ends byte-exact,
// or waits for its seeds in words.
TEST_F(Ed2kNetwork, DownloadGoesOnAfterAmuledIsKilled) {
  ASSERT_NO_FATAL_FAILURE(start_second_seed());
  const std::string gid = add();
  const auto done = [&] { return number(status(gid)["completedLength"]); };
  ASSERT_TRUE(eventually([&] { return done() > 0; }, 60s)) << status(gid).dump() << logs();
  const auto amuled = processes_naming(state_.string() + "/amuled");
  ASSERT_EQ(amuled.size(), 1U);
  ::kill(amuled[0], SIGKILL);
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = processes_naming(state_.string() + "/amuled");
        return now.size() == 1 && now[0] != amuled[0];
      },
      60s))
      << logs();
  EXPECT_EQ(status(gid)["status"], "active");
  // Seeds that were sending to us when amuled died may count the dead
  // connection as still receiving and send nothing on the new one for
  // minutes; asked too often they would ban us for hours, so the engine
  // then waits and says so. Either the download completes, or it waits in
  // words, active, with the bytes it had.
  const auto waits_in_words = [&] {
    return read_file(tmp_.path() / "vantoro.log")
               .find("ED2K: download " + gid + " asks the peers its link names again in") !=
           std::string::npos;
  };
  ASSERT_TRUE(
      eventually([&] { return status(gid)["status"] == "complete" || waits_in_words(); }, 200s))
      << status(gid).dump() << logs();
  const json last = status(gid);
  if (last["status"] == "complete") {
    EXPECT_EQ(read_file(downloads_ / "payload.bin"), seed_file_);
  } else {
    EXPECT_EQ(last["status"], "active") << last.dump();
    EXPECT_GT(number(last["completedLength"]), 0U) << last.dump();
  }
}

// An engine stopped in the middle of a download from two seeds and started
// again takes the download back from its saved list, and it goes on from its
// part file.
TEST_F(Ed2kNetwork, DownloadComesBackAfterAnEngineRestart) {
  ASSERT_NO_FATAL_FAILURE(start_second_seed());
  const std::string gid = add();
  const auto done = [&] { return number(status(gid)["completedLength"]); };
  ASSERT_TRUE(eventually([&] { return done() > 0; }, 60s)) << status(gid).dump() << logs();
  ASSERT_LT(done(), kFileSize) << "the transfer ended before the engine restart";
  engine_->stop(SIGTERM);
  ASSERT_TRUE(
      eventually([&] { return processes_naming(state_.string() + "/amuled").empty(); }, 20s));
  start_engine();
  const json back = status(gid);
  EXPECT_EQ(back["status"], "active") << back.dump();
  EXPECT_EQ(back["files"][0]["path"], (downloads_ / "payload.bin").string());
  ASSERT_TRUE(eventually([&] { return status(gid)["status"] == "complete"; }, 200s))
      << status(gid).dump() << logs();
  EXPECT_EQ(read_file(downloads_ / "payload.bin"), seed_file_);
}

TEST_F(Ed2kNetwork, SearchesThroughAmuledAndEndsTheSearch) {
  const json blank = call("aria2.ed2kSearch", json::array({"   ", json::object()}));
  EXPECT_EQ(blank["error"]["message"], "ED2K search keyword is empty");
  // Kad must be up before amuled takes a keyword search.
  std::string gid;
  ASSERT_TRUE(eventually(
      [&] {
        const json started = call("aria2.ed2kSearch", json::array({" payload ", json::object()}));
        if (started["result"].is_string()) gid = started["result"].get<std::string>();
        return !gid.empty();
      },
      60s));
  const json found = call("aria2.getEd2kSearchResults", json::array({gid}))["result"];
  EXPECT_EQ(found["keyword"], "payload");
  EXPECT_TRUE(found["results"].is_array());
  EXPECT_EQ(call("aria2.forceRemove", json::array({gid}))["result"], gid);
  EXPECT_EQ(call("aria2.removeDownloadResult", json::array({gid}))["result"], "OK");
  EXPECT_TRUE(call("aria2.getEd2kSearchResults", json::array({gid})).contains("error"));
}

// The ED2K hash of one file in hex, as alcc gives it in the file's link.
std::string ed2k_hash_of(const fs::path& file) {
  const std::string link = command_output("alcc '" + file.string() + "'");
  // ed2k://|file|NAME|SIZE|HASH|/
  std::size_t at = 0;
  for (int bar = 0; bar < 4 && at != std::string::npos; ++bar) at = link.find('|', at + 1);
  return at == std::string::npos ? std::string() : link.substr(at + 1, 32);
}

// One bodiless EC request to an amuled in the namespace, and its answer.
std::optional<vantoro::ed2k::EcPacket> ec_ask_in(int ns_fd, std::uint16_t ec_port,
                                                 const std::string& password, std::uint8_t opcode) {
  std::optional<vantoro::ed2k::EcPacket> answer;
  std::thread worker([&] {
    if (::setns(ns_fd, CLONE_NEWNET) != 0) return;
    auto client = vantoro::ed2k::EcClient::connect(ec_port, password, 5s);
    if (!client) return;
    if (auto got = client->request(vantoro::ed2k::EcPacket{opcode, {}})) answer = std::move(*got);
  });
  worker.join();
  return answer;
}

// One of an amuled's statistics (0 when it reports none).
std::uint64_t ec_stat_in(int ns_fd, std::uint16_t ec_port, std::uint16_t tag) {
  constexpr std::uint8_t kOpStatReq = 0x0A;
  const auto stats = ec_ask_in(ns_fd, ec_port, "plain", kOpStatReq);
  const vantoro::ed2k::EcTag* found = stats ? stats->tag(tag) : nullptr;
  return found ? found->as_integer().value_or(0) : 0;
}

// A Kad ID whose most significant byte is `top`. amuled writes an ID as four
// 32-bit words, each little-endian, so the whole first word gets the byte.
std::string kad_id_led_by(unsigned char top, char rest) {
  return std::string(4, static_cast<char>(top)) + std::string(12, rest);
}

// A Kad keyword search that finds the seed's file, and a download of the link
// made from that result, with no source in it: the seed publishes the file's
// keywords and itself as its source, and the engine's amuled finds both
// through Kad. A node keeps a keyword or a source only when its Kad ID begins
// with the same byte as the hash, so node c is chosen for the keyword and node
// d for the file. amuled publishes only minutes after it starts, so every
// amuled runs ten times faster under libfaketime. Once the search has found
// the file, the seed's clocks go back to the normal pace, without a jump, for
// the transfer: a seed at ten times the pace stalls after a block or two.
class Ed2kKadSearch : public Ed2kNetwork {
 protected:
  static constexpr const char* kKeyword = "payload";
  static constexpr std::uint64_t kServingKib = 4096;
  static constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* p : {"ip", "amuled", "alcc"}) {
      if (!have_program(p)) GTEST_SKIP() << p << " is not installed";
    }
    if (!fs::exists(kFakeTime)) GTEST_SKIP() << "libfaketime is not installed";
    write_file(pace_file("faketime.rc"), "+0 x10\n");
    write_file(pace_file("seed-faketime.rc"), "+0 x10\n");
    ed2k_hosts::Ed2kHosts hosts;
    constexpr auto kSubnets = ed2k_hosts::HostSubnets::OwnEach;
    const std::string made =
        ed2k_hosts::make_ed2k_hosts(hosts, std::to_string(::getpid()), kSubnets);
    a_ = std::move(hosts.a);
    b_ = std::move(hosts.b);
    c_ = std::move(hosts.c);
    d_ = std::move(hosts.d);
    ASSERT_EQ(made, "");

    const fs::path seed = tmp_.path() / "seed";
    seed_file_ = random_bytes(kFileSize);
    write_file(tmp_.path() / "payload.bin", seed_file_);
    file_hash_ = ed2k_hash_of(tmp_.path() / "payload.bin");
    // Kad files a keyword under the MD4 of the word, which is the ED2K hash
    // of a one-part file holding just the word.
    write_file(tmp_.path() / "keyword", kKeyword);
    const std::string keyword_hash = ed2k_hash_of(tmp_.path() / "keyword");
    ASSERT_EQ(file_hash_.size(), 32U);
    ASSERT_EQ(keyword_hash.size(), 32U);
    const auto top = [](const std::string& hex) {
      return static_cast<unsigned char>(std::stoul(hex.substr(0, 2), nullptr, 16));
    };
    unsigned char elsewhere = 0x01;
    while (elsewhere == top(file_hash_) || elsewhere == top(keyword_hash)) ++elsewhere;
    const KadContact a{kad_id_led_by(elsewhere, 'a'), ed2k_hosts::host_ip(1, kSubnets)};
    const std::string id_b = kad_id_led_by(elsewhere, 'b');
    const KadContact c{kad_id_led_by(top(keyword_hash), 'c'), ed2k_hosts::host_ip(3, kSubnets)};
    const KadContact d{kad_id_led_by(top(file_hash_), 'd'), ed2k_hosts::host_ip(4, kSubnets)};

    write_nodes_dat(tmp_.path() / "node-c" / "nodes.dat", {a, d}, kUdp, kTcp);
    write_kad_prefs(tmp_.path() / "node-c" / "preferencesKad.dat", c.id);
    node_c_ = start_fast_amuled(*c_, tmp_.path() / "node-c", kNodeEcPort);
    write_nodes_dat(tmp_.path() / "node-d" / "nodes.dat", {a, c}, kUdp, kTcp);
    write_kad_prefs(tmp_.path() / "node-d" / "preferencesKad.dat", d.id);
    node_d_ = start_fast_amuled(*d_, tmp_.path() / "node-d", kNodeEcPort);
    // The Kad nodes are up before the others ask them to check their ports.
    for (const char* node : {"node-c", "node-d"}) {
      ASSERT_TRUE(eventually(
          [&] { return ed2k_hosts::amuled_logged(tmp_.path() / node, "Connected to Kad"); }, 60s))
          << read_file(tmp_.path() / node / "logfile");
    }
    write_engine_files(c, d, a.id);
    start_fast_engine();
    // The engine starts its amuled at its first ED2K call.
    call("aria2.ed2kSearch", json::array({kKeyword, json::object()}));

    // The seed comes last and knows the three other nodes.
    write_nodes_dat(seed / "nodes.dat", {a, c, d}, kUdp, kTcp);
    write_kad_prefs(seed / "preferencesKad.dat", id_b);
    seed_ = start_fast_amuled(*b_, seed, kSeedEcPort, "seed-faketime.rc");
    // Nodes that start together check each other's ports at the same moment
    // and refuse the crossing connections; a node left firewalled checks
    // again only an hour (six minutes here) later. The engine's amuled starts
    // alone; once it is reachable, a plain node still firewalled starts its Kad
    // again and checks alone.
    ASSERT_TRUE(eventually(
        [&] { return ed2k_hosts::amuled_logged(state_ / "amuled", "Connected to Kad (ok)"); }, 60s))
        << read_file(state_ / "amuled" / "logfile");
    for (const auto& [host, dir, ec_port] : {std::tuple{c_.get(), "node-c", kNodeEcPort},
                                             {d_.get(), "node-d", kNodeEcPort},
                                             {b_.get(), "seed", kSeedEcPort}}) {
      const fs::path node = tmp_.path() / dir;
      const auto reachable = [&] {
        return ed2k_hosts::amuled_logged(node, "Connected to Kad (ok)");
      };
      if (eventually(reachable, 5s)) continue;
      constexpr std::uint8_t kOpKadStart = 0x48;
      constexpr std::uint8_t kOpKadStop = 0x49;
      // A busy amuled may leave a request unanswered, as it does the one after
      // a stop of its Kad.
      ASSERT_TRUE(eventually(
          [&] { return ec_ask_in(host->fd(), ec_port, "plain", kOpKadStop).has_value(); }, 60s));
      ASSERT_TRUE(eventually(
          [&] { return ec_ask_in(host->fd(), ec_port, "plain", kOpKadStart).has_value(); }, 60s));
      ASSERT_TRUE(eventually(reachable, 60s)) << read_file(node / "logfile");
    }
    // The seed shares its file only now: a firewalled Kad that has found a
    // buddy publishes itself as a source to be called back through it, and
    // such a source stays on node d, unreachable, long after the seed has
    // become reachable.
    fs::create_directories(seed / "Incoming");
    fs::copy_file(tmp_.path() / "payload.bin", seed / "Incoming" / "payload.bin");
    ASSERT_TRUE(eventually(
        [&] {
          return ec_ask_in(b_->fd(), kSeedEcPort, "plain", vantoro::ed2k::ec::kOpSharedFilesReload)
              .has_value();
        },
        60s));
    ASSERT_TRUE(
        eventually([&] { return shared_files_in(b_->fd(), kSeedEcPort, "plain") == 1; }, 60s))
        << read_file(seed / "logfile");
  }

  // The engine, its amuled as fast as the plain nodes: vantoro finds amuled
  // on PATH, where a wrapper runs the real one under libfaketime.
  void start_fast_engine() {
    const std::string amuled = command_output("command -v amuled");
    ASSERT_FALSE(amuled.empty());
    const fs::path wrappers = tmp_.path() / "fast-bin";
    std::string script = "#!/bin/sh\nexec";
    for (const std::string& word : fast_env("faketime.rc")) script += " '" + word + "'";
    write_file(wrappers / "amuled", script + " " + amuled + " \"$@\"\n");
    fs::permissions(wrappers / "amuled", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    engine_ = std::make_unique<NsProcess>(
        a_->name(),
        std::vector<std::string>{"env",
                                 "PATH=" + wrappers.string() + ":" + (path ? path : "/usr/bin"),
                                 (test_bin_dir() / "vantoro").string(),
                                 "--conf-path=" + (tmp_.path() / "aria2.conf").string()},
        tmp_.path() / "vantoro.out");
    ASSERT_TRUE(eventually([this] { return call("aria2.getVersion").contains("result"); }, 30s))
        << read_file(tmp_.path() / "vantoro.out");
  }

  // The pace of an amuled's clocks, which libfaketime reads again each
  // second; on a change of pace it goes on from the time it last gave.
  fs::path pace_file(const char* name) const { return tmp_.path() / name; }

  std::vector<std::string> fast_env(const char* pace) const {
    return {"env", std::string("LD_PRELOAD=") + kFakeTime,
            "FAKETIME_TIMESTAMP_FILE=" + pace_file(pace).string(), "FAKETIME_CACHE_DURATION=1",
            "FAKETIME_XRESET=1"};
  }

  // The seed's clocks and waits at the normal pace from now on.
  void back_to_normal_pace() {
    write_file(pace_file("seed-faketime.rc"), "+0 x1\n");
    std::this_thread::sleep_for(2s);
  }

  // A plain amuled on Kad whose clocks and waits run ten times faster.
  std::unique_ptr<NsProcess> start_fast_amuled(NetNs& ns, const fs::path& dir,
                                               std::uint16_t ec_port,
                                               const char* pace = "faketime.rc") {
    return ed2k_hosts::start_kad_amuled(ns, dir, ec_port, kServingKib, fast_env(pace));
  }

  // Waits until node c keeps the keyword and node d the source.
  void wait_published() {
    constexpr std::uint16_t kTagIndexedSources = 0x020F;
    constexpr std::uint16_t kTagIndexedKeywords = 0x0210;
    ASSERT_TRUE(eventually(
        [&] {
          return ec_stat_in(c_->fd(), kNodeEcPort, kTagIndexedKeywords) > 0 &&
                 ec_stat_in(d_->fd(), kNodeEcPort, kTagIndexedSources) > 0;
        },
        120s))
        << logs();
  }

  // Searches through the engine until the seed's file is among the results;
  // a search that ends empty is made again once amuled has let the last one
  // go (it keeps a keyword's search for 45 s, under five here).
  json search_for_the_file() {
    json hit;
    std::string search;
    auto asked = std::chrono::steady_clock::now();
    const bool found_it = eventually(
        [&] {
          if (search.empty()) {
            json started = call("aria2.ed2kSearch", json::array({kKeyword, json::object()}));
            if (!started["result"].is_string()) return false;
            search = started["result"].get<std::string>();
            asked = std::chrono::steady_clock::now();
            return false;
          }
          json found = call("aria2.getEd2kSearchResults", json::array({search}))["result"];
          for (const auto& r : found["results"]) {
            if (r.value("hash", "") == file_hash_) hit = r;
          }
          if (hit.is_object()) return true;
          if (std::chrono::steady_clock::now() - asked > 10s) search.clear();
          return false;
        },
        120s);
    EXPECT_TRUE(found_it) << logs();
    return hit;
  }

  std::string file_hash_;
};

// The seed's file is found by a word of its name, and the result carries the
// file's name, size, hash and a link to it that names no source.
TEST_F(Ed2kKadSearch, FindsASeedsFileByAWordOfItsName) {
  wait_published();
  if (HasFatalFailure()) return;
  const json hit = search_for_the_file();
  ASSERT_TRUE(hit.is_object());
  EXPECT_EQ(hit["name"], "payload.bin");
  EXPECT_EQ(hit["size"], std::to_string(kFileSize));
  EXPECT_EQ(hit["ed2kLink"],
            "ed2k://|file|payload.bin|" + std::to_string(kFileSize) + "|" + file_hash_ + "|/");
}

// The link of a found file downloads byte-exact from the source Kad names.
TEST_F(Ed2kKadSearch, DownloadsAFoundFileFromTheSourceKadNames) {
  wait_published();
  if (HasFatalFailure()) return;
  const json hit = search_for_the_file();
  ASSERT_TRUE(hit.is_object());
  const std::string link = hit["ed2kLink"].get<std::string>();
  back_to_normal_pace();
  const json added =
      call("aria2.addUri", json::array({json::array({link}), json{{"gid", "0000000000ed2005"}}}));
  ASSERT_EQ(added["result"], "0000000000ed2005") << added.dump();
  ASSERT_TRUE(eventually([&] { return status("0000000000ed2005")["status"] == "complete"; }, 240s))
      << status("0000000000ed2005").dump() << logs();
  EXPECT_EQ(read_file(downloads_ / "payload.bin"), seed_file_);
}

}  // namespace
}  // namespace kestrune::testing
