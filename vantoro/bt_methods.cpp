#include "bt_methods.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace vantoro {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

RpcOutcome bt_failure(std::string_view message) {
  return {false, json{{"code", 1}, {"message", message}}};
}

std::string text_member(const json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// --- /proc ------------------------------------------------------------------

std::set<unsigned long> socket_inodes_of(pid_t pid) {
  std::set<unsigned long> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return inodes;
  while (const dirent* entry = ::readdir(d)) {
    std::array<char, 64> target{};
    const std::string link = dir + "/" + entry->d_name;
    const auto n = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (n <= 0) continue;
    const std::string_view text(target.data(), static_cast<std::size_t>(n));
    if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
    inodes.insert(std::stoul(std::string(text.substr(8, text.size() - 9))));
  }
  ::closedir(d);
  return inodes;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6), as the kernel
// writes them: each 32-bit word in host (little-endian) order.
std::optional<BoundSocket> parse_local_address(std::string_view field, bool tcp) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string hex(field.substr(0, colon));
  BoundSocket s;
  s.tcp = tcp;
  s.port =
      static_cast<std::uint16_t>(std::stoul(std::string(field.substr(colon + 1)), nullptr, 16));
  std::vector<unsigned char> bytes;
  for (std::size_t word = 0; word + 8 <= hex.size(); word += 8) {
    const auto v = static_cast<std::uint32_t>(std::stoul(hex.substr(word, 8), nullptr, 16));
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<unsigned char>((v >> (8 * b)) & 0xff));
  }
  if (bytes.size() == 4) {
    s.address = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
  } else if (bytes.size() == 16) {
    const bool any =
        std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) { return c == 0; });
    if (any) {
      s.address = "[::]";
    } else {
      std::string out = "[";
      for (std::size_t i = 0; i < 16; i += 2) {
        std::array<char, 8> group{};
        std::snprintf(group.data(), group.size(), "%x", (bytes[i] << 8) | bytes[i + 1]);
        if (i > 0) out += ':';
        out += group.data();
      }
      s.address = out + "]";
    }
  } else {
    return std::nullopt;
  }
  return s;
}

}  // namespace

std::vector<BoundSocket> listening_sockets_of(pid_t pid) {
  std::vector<BoundSocket> out;
  if (pid <= 0) return out;
  const auto inodes = socket_inodes_of(pid);
  struct Table {
    const char* name;
    bool tcp;
    const char* state;  // TCP_LISTEN, or an unconnected UDP socket
  };
  constexpr std::array<Table, 4> tables{{
      {"tcp", true, "0A"},
      {"tcp6", true, "0A"},
      {"udp", false, "07"},
      {"udp6", false, "07"},
  }};
  for (const auto& table : tables) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table.name);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != table.state || inode.empty()) continue;
      if (!inodes.contains(std::stoul(inode))) continue;
      if (auto s = parse_local_address(local, table.tcp)) out.push_back(std::move(*s));
    }
  }
  return out;
}

std::optional<std::string_view> refused_engine_option(const json& options) {
  if (!options.is_object()) return std::nullopt;
  const auto it = options.find("bt-peer-blocklist");
  if (it == options.end()) return std::nullopt;
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return std::nullopt;
  return kNoPeerFilter;
}

json engine_capabilities(const std::function<bool(std::string_view method)>& supported) {
  return json{
      {"btForceRecheck", supported("aria2.forceBtRecheck")},
      {"btReplaceTrackers", supported("aria2.replaceBtTrackers")},
      {"btReplaceWebSeeds", supported("aria2.replaceBtWebSeeds")},
      // The method answers (every peer failed, with the reason); it cannot add one.
      {"btAddPeers", false},
      {"btSessionStatus", supported("aria2.getBtSessionStatus")},
      // aria2c knows a torrent's announce list, not how each announce went.
      {"btTrackerStatus", false},
      {"btPeerBlocklist", false},
      {"ed2k", supported("aria2.ed2kSearch")},
      {"media", supported("aria2.finishMedia")},
  };
}

bool BtMethods::handles(std::string_view method) const {
  return method == "aria2.getBtSessionStatus" || method == "aria2.addBtPeers" ||
         method == "aria2.forceBtRecheck";
}

asio::awaitable<RpcOutcome> BtMethods::handle(std::string method, json params) {
  if (method == "aria2.addBtPeers") co_return add_peers(params);
  if (method == "aria2.forceBtRecheck") co_return co_await recheck(std::move(params));
  co_return co_await session_status();
}

// aria2c restarts a download whose options change, under the same gid, with
// its file selection, options and place in the queue; with check-integrity
// the restart hashes every piece on disk first, and the pieces that fail are
// fetched again. A paused download is checked when it is resumed. The option
// stays on: a download whose files are complete has no control file, and
// aria2c resumes such a download only by checking it.
asio::awaitable<RpcOutcome> BtMethods::recheck(json params) {
  if (!params.is_array() || params.empty() || !params[0].is_string()) {
    co_return bt_failure("The GID must be a text");
  }
  const std::string gid = params[0].get<std::string>();
  std::string method = "aria2.tellStatus";
  json args = json::array({gid, json::array({"status", "bittorrent"})});
  RpcOutcome status = co_await call_(method, std::move(args));
  if (!status.ok) co_return status;
  if (!status.value.is_object() || !status.value.contains("bittorrent")) {
    co_return bt_failure("GID#" + gid + " is not a BitTorrent download");
  }
  const std::string now = text_member(status.value, "status");
  if (now != "active" && now != "waiting" && now != "paused") {
    co_return bt_failure("GID#" + gid + " cannot be checked again while it is " + now);
  }
  method = "aria2.changeOption";
  args = json::array({gid, json{{"check-integrity", "true"}}});
  RpcOutcome changed = co_await call_(method, std::move(args));
  co_return changed;
}

RpcOutcome BtMethods::add_peers(const json& params) const {
  if (!params.is_array() || params.size() < 2 || !params[0].is_string() || !params[1].is_array()) {
    return bt_failure("aria2.addBtPeers expects a GID and a list of peer addresses");
  }
  // Every peer is answered, none is added: the reason goes with the counts.
  return {true, json{{"added", 0}, {"failed", params[1].size()}, {"message", kNoPeerAdding}}};
}

asio::awaitable<RpcOutcome> BtMethods::session_status() {
  std::string method = "aria2.getGlobalOption";
  RpcOutcome global = co_await call_(method, json::array());
  if (!global.ok) co_return global;
  method = "aria2.tellActive";
  json keys = json::array({json::array({"gid", "bittorrent", "connections"})});
  RpcOutcome active = co_await call_(method, std::move(keys));
  if (!active.ok) co_return active;

  std::uint64_t torrents = 0;
  std::uint64_t peers = 0;
  if (active.value.is_array()) {
    for (const auto& task : active.value) {
      if (!task.is_object() || !task.contains("bittorrent")) continue;
      ++torrents;
      const std::string connections = text_member(task, "connections");
      if (!connections.empty()) peers += std::stoull(connections);
    }
  }

  // aria2c's BitTorrent listener and its DHT socket; its internal RPC port is not one.
  std::string listen_port;
  json endpoints = json::array();
  for (const auto& s : listening_sockets_of(pid_)) {
    if (s.tcp && s.port == internal_rpc_port_) continue;
    if (s.tcp && listen_port.empty()) listen_port = std::to_string(s.port);
    endpoints.push_back(std::string(s.tcp ? "tcp " : "udp ") + s.address + ":" +
                        std::to_string(s.port));
  }
  const bool dht = text_member(global.value, "enable-dht") == "true" ||
                   text_member(global.value, "enable-dht6") == "true";

  // What neither aria2c nor the adapter can tell stays the empty text.
  json status = json::object();
  status["listenPort"] = listen_port;
  status["announcePort"] = listen_port;  // aria2c announces the port it listens on
  status["externalIp"] = text_member(global.value, "bt-external-ip");
  status["mappedTcpPort"] = "";
  status["mappedUdpPort"] = "";
  status["dhtNodes"] = "";
  status["dhtReplacementNodes"] = "";
  status["dhtActiveRequests"] = "";
  status["droppedAlerts"] = "";
  status["peerSockets"] = "";
  status["establishedPeers"] = std::to_string(peers);
  status["handshakingPeers"] = "";
  status["halfOpenPeers"] = "";
  status["tcpPeers"] = std::to_string(peers);  // aria2c speaks BitTorrent over TCP only
  status["utpPeers"] = "0";
  status["queuedTrackerAnnounces"] = "";
  status["connectionAttempts"] = "";
  status["connectionTimeouts"] = "";
  status["payloadDownloaded"] = "";
  status["payloadUploaded"] = "";
  status["trackerDownloaded"] = "";
  status["trackerUploaded"] = "";
  status["ipOverheadDownloaded"] = "";
  status["ipOverheadUploaded"] = "";
  status["dhtDownloaded"] = "";
  status["dhtUploaded"] = "";
  status["diskBlocksInUse"] = "";
  status["queuedDiskJobs"] = "";
  status["averageDiskJobTime"] = "";
  status["diskRequestLatency"] = "";
  status["diskReadWaitingPeers"] = "";
  status["diskWriteWaitingPeers"] = "";
  status["lastPerformanceWarning"] = nullptr;
  status["performanceWarnings"] = json::object();
  // Switched off, the DHT is surely not healthy; switched on, aria2c does not say.
  status["dhtStateHealthy"] = dht ? "" : "false";
  status["listenEndpoints"] = std::move(endpoints);
  status["portMappingError"] = nullptr;
  // Beyond the record: what the adapter counted.
  status["activeTorrents"] = std::to_string(torrents);
  status["dhtEnabled"] = dht ? "true" : "false";
  co_return RpcOutcome{true, std::move(status)};
}

}  // namespace vantoro
