#pragma once
// Hosts of an ED2K network for tests that run real amuled instances: network
// namespaces (root only) with loopback up, programs run inside them and
// stopped by pid, calls into a namespace's own loopback, and the Kad files
// amuled reads at start (its contact list and its own Kad ID). The addresses
// the tests give the hosts are public-looking ones that exist only inside the
// namespaces, since amuled ignores reserved ranges as Kad contacts.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "support/eventually.h"
#include "support/fixtures.h"
#include "vantoro/ed2k/amuled.h"
#include "vantoro/ed2k/ec.h"

extern char** environ;

namespace kestrune::testing::ed2k_hosts {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline int shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

inline bool have_program(const char* name) {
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
    if (!::kestrune::testing::eventually([this] { return exited(); }, 20s)) {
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
inline json rpc_in(int ns_fd, std::uint16_t port, const std::string& secret,
                   const std::string& method, json params = json::array()) {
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
inline std::size_t shared_files_in(int ns_fd, std::uint16_t ec_port, const std::string& password) {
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
inline void write_nodes_dat(const fs::path& path, const std::vector<KadContact>& contacts,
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
inline void write_kad_prefs(const fs::path& path, const std::string& kad_id) {
  write_file(path, std::string(6, '\0') + kad_id + std::string(1, '\0'));
}

inline std::string random_bytes(std::size_t size) {
  std::mt19937 random(12345);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(random() & 0xff);
  return s;
}

inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The four hosts of a test network, each in a namespace of its own, on one
// bridge that lives in c: the engine's (a), a seed's (b) and two Kad nodes'
// (c and d). Nothing routes out.
struct Ed2kHosts {
  std::unique_ptr<NetNs> a;
  std::unique_ptr<NetNs> b;
  std::unique_ptr<NetNs> c;
  std::unique_ptr<NetNs> d;
};

inline constexpr std::uint32_t kHostA = (11U << 24) | 1;
inline constexpr std::uint32_t kHostB = (11U << 24) | 2;
inline constexpr std::uint32_t kHostC = (11U << 24) | 3;
inline constexpr std::uint32_t kHostD = (11U << 24) | 4;
inline constexpr std::uint16_t kEd2kTcp = 4662;
inline constexpr std::uint16_t kEd2kUdp = 4672;

// Where the hosts sit: all in 11.0.0.0/24, or each in a /24 of its own within
// 11.0.0.0/8 (host n at 11.n.0.n). amuled keeps at most two Kad contacts of
// one /24, and a node whose port only two others can check stays firewalled
// now and then; a Kad network of four is sound only with the second.
enum class HostSubnets { Shared, OwnEach };

// The address of host n (1 for a, ... 4 for d), in host order.
inline std::uint32_t host_ip(std::uint32_t n, HostSubnets subnets) {
  return (11U << 24) | (subnets == HostSubnets::OwnEach ? n << 16 : 0U) | n;
}

inline std::string host_ip_text(std::uint32_t n, HostSubnets subnets) {
  const std::uint32_t ip = host_ip(n, subnets);
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." +
         std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff);
}

// Makes the hosts, named after `tag`; the empty text when done, else what failed.
inline std::string make_ed2k_hosts(Ed2kHosts& hosts, const std::string& tag,
                                   HostSubnets subnets = HostSubnets::Shared) {
  hosts.a = std::make_unique<NetNs>("ked2k-a-" + tag);
  hosts.b = std::make_unique<NetNs>("ked2k-b-" + tag);
  hosts.c = std::make_unique<NetNs>("ked2k-c-" + tag);
  hosts.d = std::make_unique<NetNs>("ked2k-d-" + tag);
  if (!hosts.a->ok() || !hosts.b->ok() || !hosts.c->ok() || !hosts.d->ok())
    return "cannot make the network namespaces";
  const std::string mask = subnets == HostSubnets::OwnEach ? "/8" : "/24";
  const std::string c = hosts.c->name();
  const std::string bridge = "kbr" + tag;
  if (shell("ip -n " + c + " link add " + bridge + " type bridge") != 0 ||
      shell("ip -n " + c + " addr add " + host_ip_text(3, subnets) + mask + " dev " + bridge) !=
          0 ||
      shell("ip -n " + c + " link set " + bridge + " up") != 0)
    return "cannot make the bridge";
  const std::tuple<NetNs*, const char*, std::uint32_t> sides[] = {
      {hosts.a.get(), "a", 1}, {hosts.b.get(), "b", 2}, {hosts.d.get(), "d", 4}};
  for (const auto& [ns, side, n] : sides) {
    const std::string inner = std::string("ke") + side + tag;
    const std::string outer = std::string("kx") + side + tag;
    if (shell("ip link add " + inner + " netns " + ns->name() + " type veth peer name " + outer +
              " netns " + c) != 0 ||
        shell("ip -n " + ns->name() + " addr add " + host_ip_text(n, subnets) + mask + " dev " +
              inner) != 0 ||
        shell("ip -n " + ns->name() + " link set " + inner + " up") != 0 ||
        shell("ip -n " + c + " link set " + outer + " master " + bridge + " up") != 0)
      return std::string("cannot link host ") + side + " to the bridge";
  }
  return {};
}

// A plain amuled of the test's own in `ns`, on Kad, its EC password "plain",
// uploading at most `upload_kib` KiB/s; `prefix` comes before the program (an
// `env` that preloads libfaketime, say).
inline std::unique_ptr<NsProcess> start_kad_amuled(NetNs& ns, const fs::path& dir,
                                                   std::uint16_t ec_port, std::uint64_t upload_kib,
                                                   std::vector<std::string> prefix = {}) {
  vantoro::ed2k::AmuledConfig config;
  config.config_dir = dir;
  config.tcp_port = kEd2kTcp;
  config.udp_port = kEd2kUdp;
  config.max_upload_kib = upload_kib;
  write_file(dir / "amule.conf", vantoro::ed2k::amuled_conf_text(config, ec_port, "plain"));
  prefix.push_back("amuled");
  prefix.push_back("--config-dir=" + dir.string() + "/");
  return std::make_unique<NsProcess>(ns.name(), std::move(prefix),
                                     dir.parent_path() / (dir.filename().string() + ".out"));
}

// Whether amuled's log in `dir` holds `text`.
inline bool amuled_logged(const fs::path& dir, std::string_view text) {
  return read_file(dir / "logfile").find(text) != std::string::npos;
}

}  // namespace kestrune::testing::ed2k_hosts
