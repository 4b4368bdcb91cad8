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

#include "support/eventually.h"
#include "support/fixtures.h"
#include "vantoro/ed2k/amuled.h"

extern char** environ;

namespace kestrune::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

int shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

bool have_program(const char* name) {
  return shell(std::string("command -v ") + name) == 0;
}

// A network namespace of its own, with loopback up; removed with its links.
class NetNs {
 public:
  explicit NetNs(std::string name) : name_(std::move(name)) {
    ok_ = shell("ip netns add " + name_) == 0 && shell("ip -n " + name_ + " link set lo up") == 0;
  }
  ~NetNs() {
    if (fd_ >= 0) ::close(fd_);
    shell("ip netns del " + name_);
  }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  int fd() {
    if (fd_ < 0) fd_ = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    return fd_;
  }

 private:
  std::string name_;
  bool ok_ = false;
  int fd_ = -1;
};

// A program run inside a namespace, stopped by its pid.
class NsProcess {
 public:
  NsProcess(const std::string& ns, std::vector<std::string> args, const fs::path& log) {
    std::vector<std::string> all = {"ip", "netns", "exec", ns};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~NsProcess() { stop(SIGTERM); }
  NsProcess(const NsProcess&) = delete;
  NsProcess& operator=(const NsProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  void stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    if (!eventually([this] { return exited(); }, 20s)) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// One JSON-RPC call to the engine's port on the namespace's own loopback:
// the socket is made by a thread that entered the namespace.
json rpc_in(int ns_fd, std::uint16_t port, const std::string& secret, const std::string& method,
            json params = json::array()) {
  params.insert(params.begin(), "token:" + secret);
  const std::string body =
      json{{"jsonrpc", "2.0"}, {"id", "t"}, {"method", method}, {"params", params}}.dump();
  std::string reply;
  std::thread worker([&] {
    if (::setns(ns_fd, CLONE_NEWNET) != 0) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string request =
          "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Content-Type: application/json\r\nConnection: close\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
        char buf[65536];
        ssize_t n = 0;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
          reply.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
  });
  worker.join();
  const auto at = reply.find("\r\n\r\n");
  if (at == std::string::npos) return json();
  return json::parse(reply.substr(at + 4), nullptr, false);
}

// How many files an amuled in the namespace shares, asked over its own EC port.
std::size_t shared_files_in(int ns_fd, std::uint16_t ec_port, const std::string& password) {
  std::size_t count = 0;
  std::thread worker([&] {
    if (::setns(ns_fd, CLONE_NEWNET) != 0) return;
    auto client = vantoro::ed2k::EcClient::connect(ec_port, password, 5s);
    if (!client) return;
    constexpr std::uint8_t kOpGetSharedFiles = 0x10;
    auto answer = client->request(vantoro::ed2k::EcPacket{kOpGetSharedFiles, {}});
    if (answer) count = answer->tags.size();
  });
  worker.join();
  return count;
}

struct KadContact {
  std::string id;
  std::uint32_t ip = 0;  // host order
};

// A Kad contact list (the file format amuled reads: version 2). A contact's
// Kad ID must be the one the node itself uses: Kad packets are obfuscated
// with the receiver's ID.
void write_nodes_dat(const fs::path& path, const std::vector<KadContact>& contacts,
                     std::uint16_t udp, std::uint16_t tcp) {
  std::string out;
  const auto le = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  le(0, 4);  // no count: the version follows
  le(2, 4);
  le(contacts.size(), 4);
  for (const auto& c : contacts) {
    out += c.id;
    le(c.ip, 4);
    le(udp, 2);
    le(tcp, 2);
    le(8, 1);  // contact version
    le(0, 8);  // UDP key
    le(1, 1);  // verified
  }
  write_file(path, out);
}

// A node's own Kad settings: its address (learnt later) and its Kad ID.
void write_kad_prefs(const fs::path& path, const std::string& kad_id) {
  write_file(path, std::string(6, '\0') + kad_id + std::string(1, '\0'));
}

std::string random_bytes(std::size_t size) {
  std::mt19937 random(12345);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(random() & 0xff);
  return s;
}

std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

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
    downloads_ = tmp_.path() / "downloads";
    state_ = tmp_.path() / "state";
    write_nodes_dat(tmp_.path() / "bootstrap" / "nodes.dat", {c, d}, kUdp, kTcp);
    write_kad_prefs(state_ / "amuled" / "preferencesKad.dat", id_a);
    fs::create_directories(downloads_);
    write_file(tmp_.path() / "aria2.conf",
               "rpc-listen-port=" + std::to_string(kRpcPort) + "\nrpc-secret=s3cret\n" +
                   "state-dir=" + state_.string() + "\ndir=" + downloads_.string() +
                   "\nlog=" + (tmp_.path() / "vantoro.log").string() + "\ned2k-listen-port=" +
                   std::to_string(kTcp) + "\ned2k-udp-listen-port=" + std::to_string(kUdp) +
                   "\ned2k-node-list=" + (tmp_.path() / "bootstrap" / "nodes.dat").string() +
                   "\ned2k-server-list=" + (tmp_.path() / "bootstrap" / "server.met").string() +
                   "\n");
    start_engine();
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

  void TearDown() override {
    engine_.reset();
    seed_.reset();
    node_c_.reset();
    node_d_.reset();
    d_.reset();
    c_.reset();
    b_.reset();
    a_.reset();
  }

  // What the amuled instances logged, for a failure message.
  std::string logs() {
    return "\n--- engine's amuled:\n" + read_file(state_ / "amuled" / "logfile") + "\n--- seed:\n" +
           read_file(tmp_.path() / "seed" / "logfile") + "\n--- Kad node c:\n" +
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
  std::unique_ptr<NsProcess> node_c_;
  std::unique_ptr<NsProcess> node_d_;
  std::unique_ptr<NsProcess> seed_;
  std::unique_ptr<NsProcess> engine_;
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

TEST_F(Ed2kNetwork, PausedMidTransferWaitsInTheListsAndResumesWhereItStopped) {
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

// amuled killed under a download is started again by the engine, and the
// download goes on from its part file and ends byte-exact.
TEST_F(Ed2kNetwork, DownloadGoesOnAfterAmuledIsKilled) {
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
  ASSERT_TRUE(eventually([&] { return status(gid)["status"] == "complete"; }, 200s))
      << status(gid).dump() << logs();
  EXPECT_EQ(read_file(downloads_ / "payload.bin"), seed_file_);
}

// An engine stopped in the middle of a download and started again takes the
// download back from its saved list, and it goes on from its part file.
TEST_F(Ed2kNetwork, DownloadComesBackAfterAnEngineRestart) {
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

}  // namespace
}  // namespace kestrune::testing
